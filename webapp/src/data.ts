// The dashboard feed (GET /web/data): loaded once, then revalidated with its entity tag every
// few seconds while the page is visible, so an unchanged feed costs a 304 without a body.
import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, errorOf, send } from './api';
import type { WebData } from './types';

export const POLL_MS = 5000;

export interface Feed {
  data: WebData | null;
  error: ApiError | null;
  /** When the server last confirmed the data (200 or 304), in client milliseconds. */
  checkedAt: number | null;
  /** Whether a request is under way. */
  busy: boolean;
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
  const etag = useRef<string | null>(null);
  const inFlight = useRef(false);
  const unauthorized = useRef(onUnauthorized);
  unauthorized.current = onUnauthorized;

  const refresh = useCallback(async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      const headers: Record<string, string> = {};
      if (etag.current) headers['If-None-Match'] = etag.current;
      const res = await send('GET', '/web/data', { headers });
      if (res.status === 304) {
        setError(null);
        setCheckedAt(Date.now());
      } else if (res.ok) {
        const next = (await res.json()) as WebData;
        etag.current = res.headers.get('ETag');
        setData(next);
        setError(null);
        setCheckedAt(Date.now());
      } else {
        if (res.status === 401) unauthorized.current();
        setError(await errorOf(res));
      }
    } catch (e) {
      setError(e instanceof ApiError ? e : new ApiError('The data could not be read.', 0));
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void refresh();
    }, POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [refresh]);

  return { data, error, checkedAt, busy, refresh };
}
