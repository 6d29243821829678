// The application: reads the sign-in status, then shows setup, login or the signed-in shell.
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, call, onSessionLost } from './api';
import { FeedContext, useFeedLoader } from './data';
import { Link, navigate, usePath } from './router';
import { Info, Profile, Users } from './screens/account';
import { Login, Setup, Unavailable } from './screens/auth';
import { DeviceToken } from './screens/device';
import { ListView, Lists } from './screens/lists';
import { TwoFactor } from './screens/security';
import { type Session, SessionContext } from './session';
import type { AuthStatus } from './types';
import { Button, ErrorText, Loading, Title, markNavigated } from './ui';

type State =
  | { kind: 'loading' }
  | { kind: 'failed'; error: ApiError }
  | { kind: 'ready'; status: AuthStatus };

export function App() {
  const [state, setState] = useState<State>({ kind: 'loading' });

  const refresh = useCallback(async () => {
    try {
      const status = await call<AuthStatus>('GET', '/api/auth/status', { expect401: true });
      setState({ kind: 'ready', status });
    } catch (e) {
      setState({ kind: 'failed', error: e instanceof ApiError ? e : new ApiError(String(e), 0) });
    }
  }, []);

  useEffect(() => {
    void refresh();
    return onSessionLost(() => void refresh());
  }, [refresh]);

  if (state.kind === 'loading') {
    return (
      <main id="main" class="auth-frame">
        <Loading label="Loading…" />
      </main>
    );
  }
  if (state.kind === 'failed') return <Unavailable error={state.error} retry={refresh} />;
  const { status } = state;
  if (status.setupRequired) return <Setup onDone={refresh} />;
  if (!status.authenticated || !status.user) return <Login onDone={refresh} />;
  return <Shell status={status} refresh={refresh} />;
}

interface NavEntry {
  href: string;
  label: string;
  match: (path: string) => boolean;
}

function Shell({ status, refresh }: { status: AuthStatus; refresh: () => Promise<void> }) {
  const path = usePath();
  const user = status.user!;
  const signInOff = !status.authRequired;
  const session = useMemo<Session>(
    () => ({ status, user, signInOff, refresh }),
    [status, user, signInOff, refresh],
  );
  const feed = useFeedLoader(() => void refresh());
  const [logoutError, setLogoutError] = useState<unknown>(null);
  const [loggingOut, setLoggingOut] = useState(false);

  useEffect(() => {
    // Focus moves to each new screen's heading once the person navigates.
    markNavigated();
  }, [path]);

  const nav: NavEntry[] = [
    { href: '/', label: 'Lists', match: (p) => p === '/' || p.startsWith('/lists/') },
    { href: '/device', label: 'Device token', match: (p) => p === '/device' },
  ];
  if (!signInOff) {
    nav.push({ href: '/security', label: 'Two-factor', match: (p) => p === '/security' });
    nav.push({ href: '/profile', label: 'Profile', match: (p) => p === '/profile' });
    if (user.canManageUsers) nav.push({ href: '/users', label: 'Users', match: (p) => p === '/users' });
  }
  nav.push({ href: '/info', label: 'Info', match: (p) => p === '/info' });

  const logout = async () => {
    setLoggingOut(true);
    setLogoutError(null);
    try {
      await call('POST', '/api/auth/logout', { expect401: true });
    } catch (e) {
      // A session the identity service no longer knows is as good as logged out.
      if (!(e instanceof ApiError && e.status === 401)) {
        setLogoutError(e);
        setLoggingOut(false);
        return;
      }
    }
    navigate('/', true);
    await refresh();
  };

  let screen;
  if (path === '/' || path === '/lists' || path === '/lists/') screen = <Lists />;
  else if (path.startsWith('/lists/')) screen = <ListView id={decodeURIComponent(path.slice('/lists/'.length))} />;
  else if (path === '/device') screen = <DeviceToken />;
  else if (path === '/security') screen = <TwoFactor />;
  else if (path === '/profile') screen = <Profile />;
  else if (path === '/users') screen = <Users />;
  else if (path === '/info') screen = <Info />;
  else
    screen = (
      <>
        <Title text="Page not found" />
        <p>There is nothing at this address.</p>
        <p>
          <Link href="/">Go to the lists</Link>
        </p>
      </>
    );

  return (
    <SessionContext.Provider value={session}>
      <FeedContext.Provider value={feed}>
        <a class="skip" href="#main">
          Skip to content
        </a>
        <header class="top">
          <div class="top-inner">
            <Link class="brand" href="/">
              <img class="brand-mark" src="/favicon.svg" alt="" />
              Wgkonni
            </Link>
            <nav aria-label="Main" class="nav">
              <ul>
                {nav.map((n) => (
                  <li key={n.href}>
                    <Link href={n.href} aria-current={n.match(path) ? 'page' : undefined}>
                      {n.label}
                    </Link>
                  </li>
                ))}
              </ul>
            </nav>
            <div class="who">
              <span class="who-name" title={user.email}>
                {user.username || user.email || 'Signed in'}
              </span>
              {!signInOff && (
                <Button kind="secondary" onClick={logout} busy={loggingOut} busyLabel="Signing out…">
                  Sign out
                </Button>
              )}
            </div>
          </div>
        </header>
        {signInOff && (
          <p class="banner" role="note">
            Sign-in is turned off on this server: anyone who can reach it can see everything and
            issue device tokens.
          </p>
        )}
        <main id="main" class="content" tabIndex={-1}>
          <ErrorText error={logoutError} />
          {screen}
        </main>
      </FeedContext.Provider>
    </SessionContext.Provider>
  );
}
