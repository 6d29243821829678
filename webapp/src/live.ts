// Follows the session's event stream (/web/stream) and says when the feed should be read again.
// An EventSource reconnects by itself after a dropped connection, resuming from its last id;
// a refused one (503 when the server has too many streams, 401) is closed for good, so that
// case opens a new stream later, backing off; meanwhile the caller reads the feed on a timer.

export const COALESCE_MS = 1000;
export const FALLBACK_MS = 10000;
export const RETRY_FIRST_MS = 2000;
export const RETRY_MAX_MS = 60000;
/** One commit's events can come in a few chunks a few milliseconds apart: one signal for them. */
export const GATHER_MS = 30;

export interface Timers {
  now(): number;
  setTimeout(f: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const browserTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (f, ms) => setTimeout(f, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/**
 * Runs `run` at once for the first of a burst of signals, then at most once per `gap`: the
 * signals that come within it are served by one run at its end.
 */
export class Coalescer {
  private last = -Infinity;
  private timer: unknown = null;

  constructor(
    private readonly run: () => void,
    private readonly timers: Timers = browserTimers,
    private readonly gap = COALESCE_MS,
  ) {}

  signal(): void {
    if (this.timer !== null) return;
    const wait = this.last + this.gap - this.timers.now();
    if (wait <= 0) {
      this.fire();
      return;
    }
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.fire();
    }, wait);
  }

  stop(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }

  private fire(): void {
    this.last = this.timers.now();
    this.run();
  }
}

export interface StreamLike {
  readonly readyState: number;
  onopen: ((e: Event) => void) | null;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: Event) => void) | null;
  close(): void;
}

export interface FollowOptions {
  /** A change may have happened: read the feed again (the caller coalesces). */
  onChange: () => void;
  /** Whether events arrive as they happen. */
  onLive?: (live: boolean) => void;
  open?: (url: string) => StreamLike;
  timers?: Timers;
}

const CLOSED = 2;

/** Starts following the stream at `url()` (asked at each new start); returns what stops it. */
export function followChanges(url: () => string, opts: FollowOptions): () => void {
  const timers = opts.timers ?? browserTimers;
  const open = opts.open ?? ((u: string) => new EventSource(u) as StreamLike);
  let stream: StreamLike | null = null;
  let retry: unknown = null;
  let batch: unknown = null;
  let backoff = RETRY_FIRST_MS;
  let live = false;
  let stopped = false;

  const setLive = (v: boolean) => {
    if (v === live) return;
    live = v;
    opts.onLive?.(v);
  };
  const connect = () => {
    retry = null;
    if (stopped) return;
    let s: StreamLike;
    try {
      s = open(url());
    } catch {
      scheduleRetry();
      return;
    }
    stream = s;
    s.onopen = () => {
      backoff = RETRY_FIRST_MS;
      setLive(true);
      // What changed while the stream was away has no event here: read the feed once.
      opts.onChange();
    };
    s.onmessage = () => {
      if (batch !== null) return;
      batch = timers.setTimeout(() => {
        batch = null;
        opts.onChange();
      }, GATHER_MS);
    };
    s.onerror = () => {
      setLive(false);
      if (s.readyState === CLOSED) {
        s.onopen = s.onmessage = s.onerror = null;
        if (stream === s) stream = null;
        scheduleRetry();
      }
    };
  };
  const scheduleRetry = () => {
    if (stopped || retry !== null) return;
    retry = timers.setTimeout(connect, backoff);
    backoff = Math.min(backoff * 2, RETRY_MAX_MS);
  };

  connect();
  return () => {
    stopped = true;
    if (batch !== null) timers.clearTimeout(batch);
    batch = null;
    if (retry !== null) timers.clearTimeout(retry);
    retry = null;
    if (stream) {
      stream.onopen = stream.onmessage = stream.onerror = null;
      stream.close();
    }
    stream = null;
  };
}
