export interface BackoffOptions {
  /** The first retry's delay, in milliseconds. */
  baseMs: number;
  /** The longest delay. */
  maxMs: number;
}

export const defaultBackoff: BackoffOptions = { baseMs: 500, maxMs: 60_000 };

/**
 * The wait before retry number `attempt` (1 for the first): doubling up to the cap, then a
 * random share of it taken off, so that devices failing together do not retry together.
 */
export function backoffDelay(attempt: number, options: BackoffOptions, random: () => number = Math.random): number {
  const ceiling = Math.min(options.maxMs, options.baseMs * 2 ** Math.max(0, Math.min(attempt - 1, 30)));
  return Math.round(ceiling * (0.5 + 0.5 * random()));
}
