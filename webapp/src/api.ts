// Every call to the server: same origin, JSON in and out, errors turned into words.

/** A refused or failed request, with the server's own message when it sent one. */
export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly mfaRequired = false,
  ) {
    super(message);
  }
}

/** The auth service's text when it cannot reach the identity service, as the auth routes send it. */
export const IDENTITY_UNREACHABLE =
  'Unable to reach the authentication service. Please try again shortly.';

/** Whether the error says the identity service could not be reached. */
export function identityUnreachable(e: unknown): boolean {
  return e instanceof ApiError && e.status === 500 && e.message === IDENTITY_UNREACHABLE;
}

/** Listeners told when a session route answers 401: the session ended under us. */
const sessionLost = new Set<() => void>();
export function onSessionLost(f: () => void): () => void {
  sessionLost.add(f);
  return () => sessionLost.delete(f);
}

export interface Options {
  body?: unknown;
  headers?: Record<string, string>;
  /** A 401 is part of this route's normal answers (login, status): don't report a lost session. */
  expect401?: boolean;
}

/** The raw reply, for callers that read headers or a 304. Throws ApiError on network failure. */
export async function send(method: string, path: string, opts: Options = {}): Promise<Response> {
  const headers: Record<string, string> = { Accept: 'application/json', ...opts.headers };
  let body: string | undefined;
  if (opts.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.body);
  }
  try {
    return await fetch(path, { method, headers, body, credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw new ApiError('The server could not be reached. Check the connection and try again.', 0);
  }
}

/** The error a non-2xx reply stands for. */
export async function errorOf(res: Response): Promise<ApiError> {
  let message = '';
  let mfaRequired = false;
  try {
    const j = (await res.json()) as { message?: unknown; error?: unknown; mfaRequired?: unknown };
    if (typeof j.message === 'string' && j.message) message = j.message;
    else if (typeof j.error === 'string' && j.error) message = j.error;
    mfaRequired = j.mfaRequired === true;
  } catch {
    // not JSON: fall back on the status
  }
  if (!message) {
    message =
      res.status === 429
        ? 'Too many requests. Wait a minute and try again.'
        : res.status >= 500
          ? `The server failed to answer (HTTP ${res.status}).`
          : `The request was refused (HTTP ${res.status}).`;
  }
  return new ApiError(message, res.status, mfaRequired);
}

/** A JSON request; resolves to the reply's JSON, rejects with ApiError. */
export async function call<T>(method: string, path: string, opts: Options = {}): Promise<T> {
  const res = await send(method, path, opts);
  if (!res.ok) {
    const err = await errorOf(res);
    if (res.status === 401 && !opts.expect401) for (const f of [...sessionLost]) f();
    throw err;
  }
  try {
    return (await res.json()) as T;
  } catch {
    throw new ApiError('The server sent a reply that could not be read.', res.status);
  }
}

/** The message to show for any failure. */
export function messageOf(e: unknown): string {
  if (e instanceof Error && e.message) return e.message;
  return 'Something went wrong.';
}
