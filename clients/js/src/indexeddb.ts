import type { Row } from './digest.js';
import { emptyRows, kinds, type LocalStore, type QueuedChange, type StoreSnapshot, type StoreWrite } from './store.js';

const metaStore = 'meta';
const queueStore = 'queue';
const allStores = [...kinds, queueStore, metaStore];

function done(request: IDBRequest): Promise<unknown> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

function finished(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('IndexedDB transaction aborted'));
  });
}

/** The browser's store: one object store per kind, the queue and the meta keys, one database. */
export class IndexedDbStore implements LocalStore {
  private constructor(private readonly db: IDBDatabase) {}

  static async open(name = 'wgkonni-client', factory: IDBFactory = indexedDB): Promise<IndexedDbStore> {
    const request = factory.open(name, 1);
    request.onupgradeneeded = () => {
      const db = request.result;
      for (const kind of kinds) db.createObjectStore(kind, { keyPath: 'id' });
      db.createObjectStore(queueStore, { keyPath: 'seq' });
      db.createObjectStore(metaStore);
    };
    return new IndexedDbStore((await done(request)) as IDBDatabase);
  }

  async load(): Promise<StoreSnapshot> {
    const tx = this.db.transaction(allStores, 'readonly');
    const rows = emptyRows();
    const reads = kinds.map(async (kind) => {
      for (const row of (await done(tx.objectStore(kind).getAll())) as Row[]) rows[kind].set(row.id, row);
    });
    const queue = done(tx.objectStore(queueStore).getAll()) as Promise<QueuedChange[]>;
    const ts = done(tx.objectStore(metaStore).get('lastServerTimestamp')) as Promise<number | undefined>;
    const device = done(tx.objectStore(metaStore).get('deviceId')) as Promise<string | undefined>;
    await Promise.all(reads);
    return { rows, queue: await queue, lastServerTimestamp: (await ts) ?? 0, deviceId: await device };
  }

  async write(change: StoreWrite): Promise<void> {
    const tx = this.db.transaction(allStores, 'readwrite');
    const end = finished(tx);
    for (const { kind, row } of change.put ?? []) tx.objectStore(kind).put(row);
    for (const { kind, id } of change.remove ?? []) tx.objectStore(kind).delete(id);
    for (const c of change.enqueue ?? []) tx.objectStore(queueStore).put(c);
    for (const seq of change.dequeue ?? []) tx.objectStore(queueStore).delete(seq);
    if (change.lastServerTimestamp !== undefined) {
      tx.objectStore(metaStore).put(change.lastServerTimestamp, 'lastServerTimestamp');
    }
    if (change.deviceId !== undefined) tx.objectStore(metaStore).put(change.deviceId, 'deviceId');
    await end;
  }

  async close(): Promise<void> {
    this.db.close();
  }
}
