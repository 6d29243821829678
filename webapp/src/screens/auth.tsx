// The screens before sign-in: first-run setup, login with its two-factor step, and the
// explanations for a server whose sign-in cannot work yet.
import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, call, identityUnreachable } from '../api';
import { emailProblem, passwordProblem, usernameProblem } from '../rules';
import { Button, ErrorText, TextField, Title } from '../ui';

function AuthFrame({ children }: { children?: ComponentChildren }) {
  return (
    <main id="main" class="auth-frame">
      <div class="auth-card">
        <p class="brand" aria-hidden="true">
          <img class="brand-mark" src="/favicon.svg" alt="" />
          Wgkonni
        </p>
        {children}
      </div>
    </main>
  );
}

/** What to say when the identity service cannot be reached: on a new server, not yet set up. */
export function IdentityHelp() {
  return (
    <div class="help">
      <p>
        Sign-in is handled by the identity service (Veyra), and the server could not reach it. On a
        new installation this usually means the identity service is <strong>not configured yet</strong>:
        set <code>VEYRA_URL</code> in the server's environment, or wait until the configuration service
        has pushed its address. If sign-in worked before, the identity service may be down.
      </p>
      <p>This page tries again by itself every 15 seconds.</p>
    </div>
  );
}

/** The status could not be read: nothing else can be shown. Retries by itself. */
export function Unavailable({ error, retry }: { error: ApiError; retry: () => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const again = async () => {
    setBusy(true);
    await retry();
    setBusy(false);
  };
  useEffect(() => {
    const t = setInterval(() => void retry(), 15000);
    return () => clearInterval(t);
  }, [retry]);
  const identity = identityUnreachable(error);
  const secret = error.message.includes('SECRET');
  return (
    <AuthFrame>
      <Title text={identity ? 'Sign-in is not available yet' : 'The dashboard cannot start'} />
      <ErrorText error={error} />
      {identity && <IdentityHelp />}
      {secret && (
        <p>
          The server needs the environment variable <code>SECRET</code> (the secret of its internal
          routes) while sign-in is on. Set it and restart the server, or turn sign-in off with{' '}
          <code>AUTH_DISABLED=true</code>.
        </p>
      )}
      {!identity && !secret && error.status === 0 && (
        <p>Check that the server is running and that this address is the right one.</p>
      )}
      <div class="actions">
        <Button onClick={again} busy={busy} busyLabel="Trying…">
          Try again
        </Button>
      </div>
    </AuthFrame>
  );
}

/** The first account of a fresh installation; it becomes the administrator. */
export function Setup({ onDone }: { onDone: () => Promise<void> }) {
  const [email, setEmail] = useState('');
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [problems, setProblems] = useState<Record<string, string | null>>({});
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const submit = async (e: Event) => {
    e.preventDefault();
    const p = {
      email: emailProblem(email),
      username: usernameProblem(username, true),
      password: passwordProblem(password),
      confirm: confirm === password ? null : 'The two passwords differ.',
    };
    setProblems(p);
    const first = Object.entries(p).find(([, v]) => v);
    if (first) {
      document.getElementById(`setup-${first[0]}`)?.focus();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await call('POST', '/api/auth/setup', { body: { email, username, password }, expect401: true });
      await onDone();
    } catch (err) {
      setError(err);
      setBusy(false);
    }
  };

  return (
    <AuthFrame>
      <Title text="Set up Wgkonni" />
      <p>
        Welcome. Create the first account of this server. It becomes the administrator, who can
        add more people later.
      </p>
      <form onSubmit={submit} noValidate>
        <ErrorText error={error} />
        {identityUnreachable(error) && <IdentityHelp />}
        <TextField id="setup-email" label="E-mail address" type="email" autoComplete="email" value={email} onValue={setEmail} error={problems.email} required />
        <TextField id="setup-username" label="User name" autoComplete="username" value={username} onValue={setUsername} error={problems.username} hint="Up to 64 characters, without @." required />
        <TextField id="setup-password" label="Password" type="password" autoComplete="new-password" value={password} onValue={setPassword} error={problems.password} hint="At least 8 characters." required />
        <TextField id="setup-confirm" label="Password again" type="password" autoComplete="new-password" value={confirm} onValue={setConfirm} error={problems.confirm} required />
        <div class="actions">
          <Button type="submit" busy={busy} busyLabel="Creating the account…">
            Create account
          </Button>
        </div>
      </form>
    </AuthFrame>
  );
}

/** Login, then the authenticator code when the identity service asks for one. */
export function Login({ onDone }: { onDone: () => Promise<void> }) {
  const [identifier, setIdentifier] = useState('');
  const [password, setPassword] = useState('');
  const [code, setCode] = useState('');
  const [step, setStep] = useState<'password' | 'code'>('password');
  const [codeSent, setCodeSent] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const codeRef = useRef<HTMLInputElement>(null);
  const idRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    (step === 'code' ? codeRef : idRef).current?.focus();
  }, [step]);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!identifier.trim() || !password) {
      setError(new ApiError('Enter your user name or e-mail address and your password.', 400));
      return;
    }
    if (step === 'code' && !/^\d{6,8}$/.test(code.trim())) {
      setError(new ApiError('Enter the 6-digit code from your authenticator app.', 400));
      codeRef.current?.focus();
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const body: Record<string, string> = { identifier, password };
      if (step === 'code') body.totpToken = code.trim();
      await call('POST', '/api/auth/login', { body, expect401: true });
      await onDone();
    } catch (err) {
      setBusy(false);
      if (err instanceof ApiError && err.mfaRequired) {
        if (step === 'code') {
          setError(new ApiError('That code was not accepted. Enter the current code from your authenticator app.', 401));
          setCodeSent(true);
        }
        setStep('code');
        setCode('');
        codeRef.current?.focus();
        return;
      }
      setError(err);
    }
  };

  const back = () => {
    setStep('password');
    setCode('');
    setCodeSent(false);
    setError(null);
  };

  return (
    <AuthFrame>
      <Title text={step === 'code' ? 'Two-factor authentication' : 'Sign in'} />
      <form onSubmit={submit} noValidate>
        <ErrorText error={error} />
        {identityUnreachable(error) && <IdentityHelp />}
        {step === 'password' ? (
          <>
            <TextField inputRef={idRef} label="User name or e-mail address" autoComplete="username" value={identifier} onValue={setIdentifier} required />
            <TextField label="Password" type="password" autoComplete="current-password" value={password} onValue={setPassword} required />
            <div class="actions">
              <Button type="submit" busy={busy} busyLabel="Signing in…">
                Sign in
              </Button>
            </div>
          </>
        ) : (
          <>
            <p>
              {codeSent
                ? 'Codes change every 30 seconds; use the one your app shows now.'
                : 'Your account is protected by a second step. Open your authenticator app and enter the code it shows for Wgkonni.'}
            </p>
            <TextField
              inputRef={codeRef}
              label="Authenticator code"
              inputMode="numeric"
              autoComplete="one-time-code"
              pattern="[0-9]*"
              maxLength={8}
              value={code}
              onValue={setCode}
              required
            />
            <div class="actions">
              <Button kind="secondary" onClick={back}>
                Back
              </Button>
              <Button type="submit" busy={busy} busyLabel="Checking…">
                Verify
              </Button>
            </div>
          </>
        )}
      </form>
    </AuthFrame>
  );
}
