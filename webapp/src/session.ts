// The signed-in state shared by every screen.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { AuthStatus, User } from './types';

export interface Session {
  status: AuthStatus;
  user: User;
  /** The server runs without sign-in (AUTH_DISABLED, or login not required). */
  signInOff: boolean;
  /** Reads the status again (after login, logout, profile or two-factor changes). */
  refresh: () => Promise<void>;
}

export const SessionContext = createContext<Session | null>(null);

export function useSession(): Session {
  const s = useContext(SessionContext);
  if (!s) throw new Error('useSession outside the signed-in shell');
  return s;
}
