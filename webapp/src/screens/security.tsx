// Two-factor authentication: set-up with a QR code, confirmation, and switching it off.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../api';
import { QrCode } from '../qr';
import { useSession } from '../session';
import type { TotpSetup } from '../types';
import { Button, ErrorText, Loading, StatusText, TextField, Title, useAction } from '../ui';

function codeProblem(code: string): string | null {
  return /^\d{6,8}$/.test(code.trim()) ? null : 'Enter the 6-digit code from your authenticator app.';
}

export function SignInOffNotice({ what }: { what: string }) {
  return (
    <StatusText kind="info">
      {what} needs the identity service, and sign-in is turned off on this server
      (<code>AUTH_DISABLED=true</code>).
    </StatusText>
  );
}

export function TwoFactor() {
  const session = useSession();
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [setup, setSetup] = useState<TotpSetup | null>(null);
  const [code, setCode] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  const [done, setDone] = useState<string | null>(null);

  useEffect(() => {
    if (session.signInOff) return;
    call<{ enabled: boolean }>('GET', '/api/auth/totp/status')
      .then((r) => setEnabled(r.enabled))
      .catch(setLoadError);
  }, [session.signInOff]);

  if (session.signInOff) {
    return (
      <>
        <Title text="Two-factor authentication" />
        <SignInOffNotice what="Two-factor authentication" />
      </>
    );
  }

  const start = async () => {
    setDone(null);
    await run(async () => {
      const r = await call<{ data: TotpSetup }>('POST', '/api/auth/totp/setup');
      setSetup(r.data);
      setCode('');
    });
  };

  const confirm = async (e: Event, action: 'enable' | 'disable') => {
    e.preventDefault();
    const p = codeProblem(code);
    setProblem(p);
    if (p) return;
    await run(async () => {
      await call('POST', `/api/auth/totp/${action}`, { body: { totpToken: code.trim() } });
      setEnabled(action === 'enable');
      setSetup(null);
      setCode('');
      setDone(
        action === 'enable'
          ? 'Two-factor authentication is on. From now on, signing in asks for a code from your app.'
          : 'Two-factor authentication is off.',
      );
      await session.refresh();
    });
  };

  return (
    <>
      <Title text="Two-factor authentication" />
      <p>
        With two-factor authentication, signing in needs a code from an authenticator app on your
        phone besides your password.
      </p>
      <ErrorText error={loadError} />
      {done && <StatusText>{done}</StatusText>}
      {enabled === null && !loadError && <Loading label="Checking two-factor authentication…" />}
      {enabled === false && !setup && (
        <section class="panel" aria-labelledby="tfa-off">
          <h2 id="tfa-off">Two-factor authentication is off</h2>
          <ErrorText error={error} />
          <div class="actions">
            <Button onClick={start} busy={busy} busyLabel="Preparing…">
              Set up two-factor authentication
            </Button>
          </div>
        </section>
      )}
      {enabled === false && setup && (
        <section class="panel" aria-labelledby="tfa-setup">
          <h2 id="tfa-setup">Set up your authenticator app</h2>
          <ol class="steps">
            <li>Scan this code with your authenticator app.</li>
          </ol>
          <div class="qr-box">
            <QrCode text={setup.otpauthUrl || setup.otpauth} label="QR code to add Wgkonni to your authenticator app" />
            <div>
              <p>Can't scan? Enter this key in the app instead:</p>
              <p>
                <code class="secret" id="totp-secret" data-secret={setup.secret}>
                  {setup.secret.replace(/(.{4})/g, '$1 ').trim()}
                </code>
              </p>
            </div>
          </div>
          <form onSubmit={(e) => void confirm(e, 'enable')} noValidate>
            <ol class="steps" start={2}>
              <li>Enter the code the app shows to confirm.</li>
            </ol>
            <ErrorText error={error} />
            <TextField label="Authenticator code" inputMode="numeric" autoComplete="one-time-code" maxLength={8} value={code} onValue={setCode} error={problem} />
            <div class="actions">
              <Button kind="secondary" onClick={() => setSetup(null)}>
                Cancel
              </Button>
              <Button type="submit" busy={busy} busyLabel="Checking…">
                Turn on
              </Button>
            </div>
          </form>
        </section>
      )}
      {enabled === true && (
        <section class="panel" aria-labelledby="tfa-on">
          <h2 id="tfa-on">Two-factor authentication is on</h2>
          <form onSubmit={(e) => void confirm(e, 'disable')} noValidate>
            <p>To turn it off, confirm with a current code from your app.</p>
            <ErrorText error={error} />
            <TextField label="Authenticator code" inputMode="numeric" autoComplete="one-time-code" maxLength={8} value={code} onValue={setCode} error={problem} />
            <div class="actions">
              <Button type="submit" kind="danger" busy={busy} busyLabel="Checking…">
                Turn off
              </Button>
            </div>
          </form>
        </section>
      )}
    </>
  );
}
