// The dashboard feed (GET /web/data): loaded once, then revalidated with its entity tag when
// the session's event stream says something changed (at most once a second), and on a timer
// while the stream is down. An unchanged feed costs a 304 without a body.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, errorOf, send } from './api';
import { Coalescer, FALLBACK_MS, followChanges } from './live';
import type { WebData } from './types';

/** While the stream is up, a revalidation this often all the same: it costs a 304. */
export const SAFETY_POLL_MS = 60000;
/** How far before the feed's time the stream starts, for clocks that disagree a little. */
const STREAM_MARGIN_MS = 60000;

export interface Feed {
  data: WebData | null;
  error: ApiError | null;
  /** When the server last confirmed the data (200 or 304), in client milliseconds. */
  checkedAt: number | null;
  /** Whether a request is under way. */
  busy: boolean;
  /** Whether changes arrive as they happen (else the feed is read on a timer). */
  live: boolean;
  refresh: () => void;
}

export const FeedContext = createContext<Feed | null>(null);

export function useFeed(): Feed {
  const f = useContext(FeedContext);
  if (!f) throw new Error('useFeed outside its provider');
  return f;
}

/** Runs the feed for the signed-in shell; onUnauthorized when the session is gone. */
export function useFeedLoader(onUnauthorized: () => void): Feed {
  const [data, setData] = useState<WebData | null>(null);
  const [error, setError] = useState<ApiError | null>(null);
  const [checkedAt, setCheckedAt] = useState<number | null>(null);
  const [busy, setBusy] = useState(false);
  const [live, setLive] = useState(false);
  const etag = useRef<string | null>(null);
  const inFlight = useRef(false);
  // A change signalled while a read was under way may have missed that read.
  const again = useRef(false);
  // The server's time of the last full reply, and this page's clock then.
  const serverTime = useRef<{ server: number; local: number } | null>(null);
  const unauthorized = useRef(onUnauthorized);
  unauthorized.current = onUnauthorized;
  const liveRef = useRef(live);
  liveRef.current = live;
  const lastRead = useRef(0);
  const hasData = useRef(false);
  // A failed read while the page shows data is said only once it keeps failing: one dropped
  // request or a server restart is not worth alarming anyone.
  const failures = useRef(0);

  const transient = () => hasData.current && ++failures.current < 3;

  const refresh = useCallback(async (): Promise<void> => {
    if (inFlight.current) {
      again.current = true;
      return;
    }
    inFlight.current = true;
    again.current = false;
    lastRead.current = Date.now();
    setBusy(true);
    try {
      const headers: Record<string, string> = {};
      if (etag.current) headers['If-None-Match'] = etag.current;
      const res = await send('GET', '/web/data', { headers });
      if (res.status === 304) {
        failures.current = 0;
        setError(null);
        setCheckedAt(Date.now());
      } else if (res.ok) {
        const next = (await res.json()) as WebData;
        etag.current = res.headers.get('ETag');
        serverTime.current = { server: next.timestamp, local: Date.now() };
        hasData.current = true;
        failures.current = 0;
        setData(next);
        setError(null);
        setCheckedAt(Date.now());
      } else {
        if (res.status === 401) unauthorized.current();
        const err = await errorOf(res);
        if (res.status < 500 || !transient()) setError(err);
      }
    } catch (e) {
      if (!transient()) setError(e instanceof ApiError ? e : new ApiError('The data could not be read.', 0));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
    if (again.current) void refresh();
  }, []);

  const loaded = data !== null;
  useEffect(() => {
    if (!loaded) return undefined;
    const coalescer = new Coalescer(() => void refresh());
    const stop = followChanges(
      () => {
        const t = serverTime.current;
        const since = t ? Math.max(0, Math.round(t.server + (Date.now() - t.local) - STREAM_MARGIN_MS)) : 0;
        return `/web/stream?since=${since}`;
      },
      { onChange: () => coalescer.signal(), onLive: setLive },
    );
    return () => {
      stop();
      coalescer.stop();
      setLive(false);
    };
  }, [loaded, refresh]);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => {
      if (document.visibilityState !== 'visible') return;
      if (!liveRef.current || Date.now() - lastRead.current >= SAFETY_POLL_MS) void refresh();
    }, FALLBACK_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [refresh]);

  return { data, error, checkedAt, busy, live, refresh };
}
