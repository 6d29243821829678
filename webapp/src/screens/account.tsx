// The signed-in person's own account, the people of the server, and what the server runs.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../api';
import { emailProblem, passwordProblem, usernameProblem } from '../rules';
import { useSession } from '../session';
import type { ManagedUser, Role, ServerInfo, TechStack, User } from '../types';
import { Button, ConfirmDialog, ErrorText, Loading, StatusText, TextField, Time, Title, useAction, useId } from '../ui';
import { SignInOffNotice } from './security';

declare const __DASHBOARD_VERSION__: string;

export const ROLES: { value: Role; label: string }[] = [
  { value: 'user', label: 'Member' },
  { value: 'admin', label: 'Administrator' },
  { value: 'superadmin', label: 'Super administrator' },
];

export function roleLabel(role: string | undefined): string {
  return ROLES.find((r) => r.value === role)?.label ?? (role ? role : 'Member');
}

function AccountFacts({ user }: { user: User }) {
  return (
    <dl class="facts">
      <div><dt>User name</dt><dd>{user.username || '—'}</dd></div>
      <div><dt>E-mail address</dt><dd>{user.email || '—'}</dd></div>
      <div><dt>Role</dt><dd>{roleLabel(user.role)}</dd></div>
      <div><dt>Two-factor authentication</dt><dd>{user.mfaEnabled ? 'On' : 'Off'}</dd></div>
    </dl>
  );
}

export function Profile() {
  const session = useSession();
  const user = session.user;
  const [email, setEmail] = useState(user.email);
  const [username, setUsername] = useState(user.username ?? '');
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const [problems, setProblems] = useState<Record<string, string | null>>({});
  const { busy, error, run } = useAction();
  const [saved, setSaved] = useState(false);

  if (session.signInOff) {
    return (
      <>
        <Title text="Profile" />
        <SignInOffNotice what="Changing sign-in details" />
        <AccountFacts user={user} />
      </>
    );
  }
  if (!user.canManageUsers) {
    return (
      <>
        <Title text="Profile" />
        <AccountFacts user={user} />
        <StatusText kind="info">
          Only administrators can change their own sign-in details here. Ask an administrator to
          update your e-mail address, user name or password.
        </StatusText>
      </>
    );
  }

  const submit = async (e: Event) => {
    e.preventDefault();
    const p = {
      email: emailProblem(email),
      username: usernameProblem(username, false),
      password: password ? passwordProblem(password) : null,
      confirm: password && confirm !== password ? 'The two passwords differ.' : null,
    };
    setProblems(p);
    setSaved(false);
    if (Object.values(p).some(Boolean)) return;
    await run(async () => {
      await call('POST', '/api/auth/credentials', { body: { email, username, password } });
      setPassword('');
      setConfirm('');
      setSaved(true);
      await session.refresh();
    });
  };

  return (
    <>
      <Title text="Profile" />
      <p>Your sign-in details. Leave the password empty to keep the current one.</p>
      <form class="panel" onSubmit={submit} noValidate>
        {saved && <StatusText>Your profile was saved.</StatusText>}
        <ErrorText error={error} />
        <TextField label="E-mail address" type="email" autoComplete="email" value={email} onValue={setEmail} error={problems.email} />
        <TextField label="User name" autoComplete="username" value={username} onValue={setUsername} error={problems.username} hint="Up to 64 characters, without @." />
        <TextField label="New password" type="password" autoComplete="new-password" value={password} onValue={setPassword} error={problems.password} hint="At least 8 characters; empty keeps the current password." />
        <TextField label="New password again" type="password" autoComplete="new-password" value={confirm} onValue={setConfirm} error={problems.confirm} />
        <div class="actions">
          <Button type="submit" busy={busy} busyLabel="Saving…">
            Save profile
          </Button>
        </div>
      </form>
    </>
  );
}

function RoleSelect({ value, onChange, disabled, label }: { value: string; onChange: (r: Role) => void; disabled?: boolean; label: string }) {
  return (
    <select aria-label={label} value={value} disabled={disabled} onChange={(e) => onChange((e.currentTarget as HTMLSelectElement).value as Role)}>
      {ROLES.map((r) => (
        <option key={r.value} value={r.value}>
          {r.label}
        </option>
      ))}
    </select>
  );
}

function CreateUser({ onCreated }: { onCreated: (u: ManagedUser) => void }) {
  const [username, setUsername] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [role, setRole] = useState<Role>('user');
  const [problems, setProblems] = useState<Record<string, string | null>>({});
  const { busy, error, run } = useAction();
  const roleId = useId('role');

  const submit = async (e: Event) => {
    e.preventDefault();
    const p = {
      username: usernameProblem(username, true),
      email: emailProblem(email),
      password: passwordProblem(password),
    };
    setProblems(p);
    if (Object.values(p).some(Boolean)) return;
    await run(async () => {
      const u = await call<ManagedUser>('POST', '/api/auth/users', {
        body: { username: username.trim(), email: email.trim().toLowerCase(), password, role },
      });
      setUsername('');
      setEmail('');
      setPassword('');
      setRole('user');
      onCreated(u);
    });
  };

  return (
    <form class="panel" onSubmit={submit} noValidate aria-labelledby="add-user">
      <h2 id="add-user">Add a person</h2>
      <ErrorText error={error} />
      <div class="grid-2">
        <TextField label="User name" autoComplete="off" value={username} onValue={setUsername} error={problems.username} />
        <TextField label="E-mail address" type="email" autoComplete="off" value={email} onValue={setEmail} error={problems.email} />
        <TextField label="Initial password" type="password" autoComplete="new-password" value={password} onValue={setPassword} error={problems.password} hint="At least 8 characters. Tell it to the person." />
        <div class="field">
          <label for={roleId}>Role</label>
          <select id={roleId} value={role} onChange={(e) => setRole((e.currentTarget as HTMLSelectElement).value as Role)}>
            {ROLES.map((r) => (
              <option key={r.value} value={r.value}>
                {r.label}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div class="actions">
        <Button type="submit" busy={busy} busyLabel="Adding…">
          Add person
        </Button>
      </div>
    </form>
  );
}

export function Users() {
  const session = useSession();
  const me = session.user;
  const [users, setUsers] = useState<ManagedUser[] | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState<string | null>(null);
  const [pending, setPending] = useState<number | null>(null);
  const [deleting, setDeleting] = useState<ManagedUser | null>(null);
  const allowed = me.canManageUsers && !session.signInOff;

  useEffect(() => {
    if (!allowed) return;
    call<ManagedUser[]>('GET', '/api/auth/users').then(setUsers).catch(setLoadError);
  }, [allowed]);

  if (session.signInOff) {
    return (
      <>
        <Title text="Users" />
        <SignInOffNotice what="Managing people" />
      </>
    );
  }
  if (!me.canManageUsers) {
    return (
      <>
        <Title text="Users" />
        <p class="alert alert-error" role="alert">
          Only administrators can manage users. Your account has the role {roleLabel(me.role)}.
        </p>
      </>
    );
  }

  const changeRole = async (u: ManagedUser, role: Role) => {
    setPending(u.id);
    setError(null);
    setNote(null);
    try {
      const updated = await call<ManagedUser>('PATCH', `/api/auth/users/${u.id}`, { body: { role } });
      setUsers((list) => list?.map((x) => (x.id === u.id ? updated : x)) ?? null);
      setNote(`${u.username} is now ${roleLabel(updated.role).toLowerCase()}.`);
    } catch (e) {
      setError(e);
    } finally {
      setPending(null);
    }
  };

  const remove = async () => {
    const u = deleting;
    setDeleting(null);
    if (!u) return;
    setPending(u.id);
    setError(null);
    setNote(null);
    try {
      await call('DELETE', `/api/auth/users/${u.id}`);
      setUsers((list) => list?.filter((x) => x.id !== u.id) ?? null);
      setNote(`${u.username} was deleted.`);
    } catch (e) {
      setError(e);
    } finally {
      setPending(null);
    }
  };

  return (
    <>
      <Title text="Users" />
      <p>The people who can sign in to this server. Administrators can manage people.</p>
      <ErrorText error={loadError} />
      {note && <StatusText>{note}</StatusText>}
      <ErrorText error={error} />
      {!users && !loadError && <Loading label="Loading people…" />}
      {users && (
        <div class="table-wrap" tabIndex={0} role="region" aria-label="People, scrollable table">
          <table class="data-table users-table">
            <caption class="sr-only">People who can sign in</caption>
            <thead>
              <tr>
                <th scope="col">Person</th>
                <th scope="col">Role</th>
                <th scope="col">Added</th>
                <th scope="col"><span class="sr-only">Actions</span></th>
              </tr>
            </thead>
            <tbody>
              {users.length === 0 && (
                <tr>
                  <td colSpan={4} class="empty-row">No people yet.</td>
                </tr>
              )}
              {users.map((u) => {
                const self = u.id === me.id;
                const created = Date.parse(u.createdAt);
                return (
                  <tr key={u.id} data-user={u.username}>
                    <td>
                      <strong>{u.username}</strong> {self && <span class="badge">you</span>}
                      <br />
                      <span class="muted">{u.email}</span>
                    </td>
                    <td>
                      <RoleSelect label={`Role of ${u.username}`} value={u.role} disabled={self || pending === u.id} onChange={(r) => void changeRole(u, r)} />
                    </td>
                    <td class="added">{created > 0 ? <Time ms={created} /> : '—'}</td>
                    <td class="align-end">
                      <Button kind="danger" disabled={self || pending === u.id} onClick={() => setDeleting(u)} aria-label={`Delete ${u.username}`}>
                        Delete
                      </Button>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
      {users && (
        <CreateUser
          onCreated={(u) => {
            setUsers((list) => [...(list ?? []), u]);
            setNote(`${u.username} was added.`);
            setError(null);
          }}
        />
      )}
      <ConfirmDialog
        open={deleting !== null}
        title={`Delete ${deleting?.username ?? ''}?`}
        confirmLabel="Delete"
        danger
        onConfirm={() => void remove()}
        onCancel={() => setDeleting(null)}
      >
        <p>The account is removed from the identity service and can no longer sign in. This cannot be undone.</p>
      </ConfirmDialog>
    </>
  );
}

export function Info() {
  const session = useSession();
  const [stack, setStack] = useState<TechStack | null>(null);
  const [info, setInfo] = useState<ServerInfo | null>(null);
  const [skew, setSkew] = useState<number | null>(null);
  const [error, setError] = useState<unknown>(null);

  useEffect(() => {
    call<TechStack>('GET', '/api/tech-stack').then(setStack).catch(setError);
    call<ServerInfo>('GET', '/api/info').then(setInfo).catch(setError);
    const sent = Date.now();
    call<{ timestamp: number }>('GET', '/health')
      .then((h) => setSkew(h.timestamp - (sent + Date.now()) / 2))
      .catch(() => setSkew(null));
  }, []);

  return (
    <>
      <Title text="Server information" />
      <ErrorText error={error} />
      {!stack && !error && <Loading label="Asking the server…" />}
      {stack && (
        <section class="panel" aria-labelledby="srv">
          <h2 id="srv">{info?.name ?? 'Wgkonni'} server</h2>
          <dl class="facts">
            <div><dt>Version</dt><dd id="server-version">{stack.appVersion}</dd></div>
            {stack.stack.map((s) => (
              <div key={s.label}><dt>{s.label}</dt><dd>{s.value}</dd></div>
            ))}
            <div><dt>Dashboard</dt><dd>{__DASHBOARD_VERSION__}</dd></div>
            {skew !== null && (
              <div><dt>Clock difference</dt><dd>{Math.abs(skew) < 2000 ? 'in step with this device' : `${Math.round(skew / 1000)} s ahead of this device`}</dd></div>
            )}
          </dl>
        </section>
      )}
      <section class="panel" aria-labelledby="you">
        <h2 id="you">Sign-in</h2>
        {session.signInOff ? (
          <p>Sign-in is turned off: everyone who reaches this server acts as its administrator.</p>
        ) : (
          <p>Sign-in is on, through the identity service. You are signed in as:</p>
        )}
        <AccountFacts user={session.user} />
      </section>
    </>
  );
}
