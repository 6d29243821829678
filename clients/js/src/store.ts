import type { Row } from './digest.js';

/** The four kinds of rows, named as the sync request and reply name their arrays. */
export type Kind = 'lists' | 'fields' | 'items' | 'itemValues';
export const kinds: readonly Kind[] = ['lists', 'fields', 'items', 'itemValues'];

/** A local change waiting for a sync reply that covers it. `seq` grows with every change. */
export interface QueuedChange {
  seq: number;
  kind: Kind;
  row: Row;
}

/** What a store holds, as read at start-up. */
export interface StoreSnapshot {
  rows: Record<Kind, Map<string, Row>>;
  queue: QueuedChange[];
  /** The serverTimestamp of the last sync reply applied in full; 0 before the first. */
  lastServerTimestamp: number;
  deviceId: string | undefined;
}

/**
 * One atomic write: either all of it is kept or none. A sync's last write removes the changes
 * it uploaded and stores the new serverTimestamp together, so neither can outlive the other.
 */
export interface StoreWrite {
  put?: { kind: Kind; row: Row }[];
  remove?: { kind: Kind; id: string }[];
  enqueue?: QueuedChange[];
  dequeue?: number[];
  lastServerTimestamp?: number;
  deviceId?: string;
}

/** Where a device keeps its copy. Rows are kept exactly as received (the digest hashes them). */
export interface LocalStore {
  load(): Promise<StoreSnapshot>;
  write(change: StoreWrite): Promise<void>;
  close(): Promise<void>;
}

export function emptyRows(): Record<Kind, Map<string, Row>> {
  return { lists: new Map(), fields: new Map(), items: new Map(), itemValues: new Map() };
}

/** The state a MemoryStore keeps; hand the same one to a new store to simulate a restart. */
export interface MemoryBacking {
  rows: Record<Kind, Map<string, Row>>;
  queue: Map<number, QueuedChange>;
  lastServerTimestamp: number;
  deviceId: string | undefined;
}

export function memoryBacking(): MemoryBacking {
  return { rows: emptyRows(), queue: new Map(), lastServerTimestamp: 0, deviceId: undefined };
}

/** A store in memory; rows are copied in and out so that callers never share them with it. */
export class MemoryStore implements LocalStore {
  constructor(readonly backing: MemoryBacking = memoryBacking()) {}

  async load(): Promise<StoreSnapshot> {
    const rows = emptyRows();
    for (const kind of kinds) {
      for (const [id, row] of this.backing.rows[kind]) rows[kind].set(id, structuredClone(row));
    }
    const queue = [...this.backing.queue.values()].sort((a, b) => a.seq - b.seq).map((c) => structuredClone(c));
    return { rows, queue, lastServerTimestamp: this.backing.lastServerTimestamp, deviceId: this.backing.deviceId };
  }

  async write(change: StoreWrite): Promise<void> {
    const b = this.backing;
    for (const { kind, row } of change.put ?? []) b.rows[kind].set(row.id, structuredClone(row));
    for (const { kind, id } of change.remove ?? []) b.rows[kind].delete(id);
    for (const c of change.enqueue ?? []) b.queue.set(c.seq, structuredClone(c));
    for (const seq of change.dequeue ?? []) b.queue.delete(seq);
    if (change.lastServerTimestamp !== undefined) b.lastServerTimestamp = change.lastServerTimestamp;
    if (change.deviceId !== undefined) b.deviceId = change.deviceId;
  }

  async close(): Promise<void> {}
}
