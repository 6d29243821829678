import { canonicalJson, type Row } from './digest.js';
import { kinds, type Kind, type QueuedChange } from './store.js';
import type { OrphanValue, SyncResponse } from './types.js';

/** The copy a merge reads and writes. */
export interface RowView {
  get(kind: Kind, id: string): Row | undefined;
  set(kind: Kind, row: Row): void;
}

/** An uploaded change the server did not keep: the stored row won, or the value had no place. */
export interface LostUpload {
  kind: Kind;
  sent: Row;
  /** The server's row that won; absent for a value that was not placed. */
  stored?: Row;
  reason: 'overwritten' | OrphanValue['reason'];
}

export const rowKey = (kind: Kind, id: string): string => kind + '\u0000' + id;

/** Every row of a reply, kind by kind, in the order sent. */
export function replyRows(reply: SyncResponse): { kind: Kind; row: Row }[] {
  const out: { kind: Kind; row: Row }[] = [];
  for (const kind of kinds) for (const row of reply[kind] as Row[]) out.push({ kind, row });
  return out;
}

/** The latest queued version of each row, which is what a sync uploads. */
export function latestChanges(queue: QueuedChange[]): Map<string, QueuedChange> {
  const out = new Map<string, QueuedChange>();
  for (const c of queue) {
    const key = rowKey(c.kind, c.row.id);
    const had = out.get(key);
    if (!had || had.seq < c.seq) out.set(key, c);
  }
  return out;
}

/**
 * Whether an incoming row of a sync reply replaces the one held.
 *  - A row this sync uploaded (or a repair replaces): the reply carries the server's word on it (the winner, or our row
 *    with its time clamped), whatever its time.
 *  - A row changed again since the upload left: the newer local change stays in view; it goes up
 *    with the next sync, whose reply settles it.
 *  - Otherwise last-write-wins on updatedAt, ties to the incoming row as on the server.
 */
export function takesIncoming(incoming: Row, held: Row | undefined, authoritative: boolean, changedSince: boolean): boolean {
  if (!held) return true;
  if (changedSince) return incoming.updatedAt >= held.updatedAt;
  if (authoritative) return true;
  return incoming.updatedAt >= held.updatedAt;
}

// The members a user changed; times are the server's to normalise.
function dataOf(row: Row): string {
  const { createdAt: _c, updatedAt: _u, ...data } = row as Row & { createdAt?: number };
  return canonicalJson(data);
}

/**
 * Applies one stretch of a reply's rows to the copy and says what it changed and which uploads
 * lost. `uploaded` holds the rows this sync sent, `changedSince` the keys queued after it left,
 * `forced` rows taken whatever their time (a repair's).
 */
export function mergeRows(
  rows: RowView,
  incoming: { kind: Kind; row: Row }[],
  uploaded: Map<string, Row>,
  changedSince: Set<string>,
  forced: Set<string> = new Set(),
): { put: { kind: Kind; row: Row }[]; lost: LostUpload[] } {
  const put: { kind: Kind; row: Row }[] = [];
  const lost: LostUpload[] = [];
  for (const { kind, row } of incoming) {
    const key = rowKey(kind, row.id);
    const sent = uploaded.get(key);
    if (sent && dataOf(sent) !== dataOf(row)) lost.push({ kind, sent, stored: row, reason: 'overwritten' });
    const authoritative = sent !== undefined || forced.has(key);
    if (!takesIncoming(row, rows.get(kind, row.id), authoritative, changedSince.has(key))) continue;
    rows.set(kind, row);
    put.push({ kind, row });
  }
  return { put, lost };
}

/** Values the server did not place are dropped from the copy, unless changed again since. */
export function dropOrphans(
  rows: RowView,
  orphans: OrphanValue[],
  uploaded: Map<string, Row>,
  changedSince: Set<string>,
): { remove: { kind: Kind; id: string }[]; lost: LostUpload[] } {
  const remove: { kind: Kind; id: string }[] = [];
  const lost: LostUpload[] = [];
  for (const o of orphans) {
    const key = rowKey('itemValues', o.id);
    const sent = uploaded.get(key);
    if (sent) lost.push({ kind: 'itemValues', sent, reason: o.reason });
    if (changedSince.has(key) || !rows.get('itemValues', o.id)) continue;
    remove.push({ kind: 'itemValues', id: o.id });
  }
  return { remove, lost };
}
