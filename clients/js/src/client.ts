import { backoffDelay, defaultBackoff, type BackoffOptions } from './backoff.js';
import { listDigest, type DigestKind, type Row } from './digest.js';
import { dropOrphans, latestChanges, mergeRows, replyRows, rowKey, type LostUpload, type RowView } from './merge.js';
import { SseParser } from './sse.js';
import { kinds, type Kind, type LocalStore, type QueuedChange } from './store.js';
import type { DigestBatch, DigestRequest, Field, Item, ItemValue, List, NotificationEvent, PollResponse, SyncResponse } from './types.js';

export interface ClientOptions {
  /** The server's base address, e.g. https://lists.example.org */
  baseUrl: string;
  /** The device token (Authorization: Bearer). Never logged nor put in an error. */
  token: string;
  store: LocalStore;
  /** Used when the store holds none yet; a random one otherwise. */
  deviceId?: string;
  /** The device's clock, in Unix milliseconds: only for stamping local changes. */
  now?: () => number;
  fetch?: typeof fetch;
  random?: () => number;
  backoff?: BackoffOptions;
  /** How long an event of another device waits for more before it triggers a sync. */
  syncDebounceMs?: number;
  /** The divergence check runs after this many background syncs, or after digestEveryMs. */
  digestEverySyncs?: number;
  digestEveryMs?: number;
  /** Rows applied per store write (and per progress event) on large replies. */
  applyChunkRows?: number;
  /** 'stream' (falling back to the long poll), 'poll', or 'off'. */
  realtime?: 'stream' | 'poll' | 'off';
  /** Consecutive stream failures after which the long poll is used for a while. */
  streamFailuresBeforePoll?: number;
  /** How long the long poll is used before the stream is tried again. */
  pollFallbackMs?: number;
  /** The long poll's wait, in seconds (at most 30). */
  pollWaitSeconds?: number;
}

export interface Status {
  online: boolean;
  syncing: boolean;
  lastError: string | undefined;
  /** Local changes not yet covered by a sync reply. */
  pendingUploads: number;
  lastServerTimestamp: number;
  realtime: 'off' | 'connecting' | 'stream' | 'poll';
}

export interface Progress {
  applied: number;
  total: number;
}

export interface DigestFigures {
  rows: number;
  digest: string | null;
}

export interface RepairReport {
  listId: string;
  /** This device's copy before and after the repair, and the server's. */
  before: DigestFigures;
  after: DigestFigures;
  server: DigestFigures;
}

export interface ClientEvents {
  status: Status;
  progress: Progress;
  lost: LostUpload;
  repair: RepairReport;
  /** A notification of another device (or of the REST routes), from the stream or the poll. */
  event: NotificationEvent;
  error: Error;
}

/** A failed request: the method, the route and the server's message; never the token. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = 'HttpError';
  }
}

type Listener<T> = (value: T) => void;

const digestKind: Record<Kind, DigestKind> = { lists: 'list', fields: 'field', items: 'item', itemValues: 'value' };

export class SyncClient implements RowView {
  private readonly rows: Record<Kind, Map<string, Row>>;
  // Rows by owner, so reads and digests of one list never scan the whole copy.
  private readonly byList = { fields: new Map<string, Set<string>>(), items: new Map<string, Set<string>>() };
  private readonly valuesByItem = new Map<string, Set<string>>();
  private queue: QueuedChange[];
  private nextSeq: number;
  private lastServerTimestamp: number;
  private readonly listeners = new Map<keyof ClientEvents, Set<Listener<never>>>();
  private readonly options: Required<Omit<ClientOptions, 'deviceId'>>;
  private readonly now: () => number;
  private online = true;
  private syncing = false;
  private lastError: string | undefined;
  private realtimeState: Status['realtime'] = 'off';
  private started = false;
  private closed = false;
  private lock: Promise<unknown> = Promise.resolve();
  private queuedSync: Promise<void> | undefined;
  private syncTimer: ReturnType<typeof setTimeout> | undefined;
  private syncFailures = 0;
  private syncsSinceCheck = 0;
  private lastCheckAt = Date.now();
  private digestsUnsupported = false;
  private realtimeAbort: AbortController | undefined;
  private realtimeLoopDone: Promise<void> | undefined;
  private wakeRealtime: (() => void) | undefined;
  // Where the event feed goes on: the stream's last id, else the newest createdAt seen and the
  // ids seen at that createdAt (a resume from a time re-reads that millisecond).
  private cursor: { lastEventId: string | undefined; since: number; atSince: Set<string> };

  private constructor(
    options: ClientOptions,
    readonly deviceId: string,
    snapshot: Awaited<ReturnType<LocalStore['load']>>,
  ) {
    this.options = {
      fetch: globalThis.fetch.bind(globalThis),
      now: () => Date.now(),
      random: Math.random,
      backoff: defaultBackoff,
      syncDebounceMs: 200,
      digestEverySyncs: 20,
      digestEveryMs: 5 * 60_000,
      applyChunkRows: 5000,
      realtime: 'stream',
      streamFailuresBeforePoll: 3,
      pollFallbackMs: 60_000,
      pollWaitSeconds: 30,
      ...options,
      baseUrl: options.baseUrl.replace(/\/+$/, ''),
    };
    this.now = this.options.now;
    this.rows = snapshot.rows;
    for (const kind of kinds) for (const row of this.rows[kind].values()) this.index(kind, row, undefined);
    this.queue = snapshot.queue;
    this.nextSeq = this.queue.reduce((m, c) => Math.max(m, c.seq), 0) + 1;
    this.lastServerTimestamp = snapshot.lastServerTimestamp;
    this.cursor = { lastEventId: undefined, since: snapshot.lastServerTimestamp, atSince: new Set() };
  }

  /** Opens a client on what `options.store` holds; nothing goes to the network until start(). */
  static async open(options: ClientOptions): Promise<SyncClient> {
    const snapshot = await options.store.load();
    let deviceId = snapshot.deviceId;
    if (!deviceId) {
      deviceId = options.deviceId ?? globalThis.crypto.randomUUID();
      await options.store.write({ deviceId });
    }
    return new SyncClient(options, deviceId, snapshot);
  }

  // ---- events and status ----

  on<K extends keyof ClientEvents>(name: K, fn: Listener<ClientEvents[K]>): () => void {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(fn as Listener<never>);
    return () => set.delete(fn as Listener<never>);
  }

  private emit<K extends keyof ClientEvents>(name: K, value: ClientEvents[K]): void {
    for (const fn of this.listeners.get(name) ?? []) {
      try {
        (fn as Listener<ClientEvents[K]>)(value);
      } catch {
        // A failing listener must not break the sync that called it.
      }
    }
  }

  get status(): Status {
    return {
      online: this.online,
      syncing: this.syncing,
      lastError: this.lastError,
      pendingUploads: latestChanges(this.queue).size,
      lastServerTimestamp: this.lastServerTimestamp,
      realtime: this.realtimeState,
    };
  }

  private statusChanged(): void {
    this.emit('status', this.status);
  }

  // ---- reads: deleted rows, and rows under deleted parents, are hidden ----

  get(kind: Kind, id: string): Row | undefined {
    return this.rows[kind].get(id);
  }

  /** Every row held of a kind, deleted ones and hidden values included, as received. */
  allRows(kind: Kind): Row[] {
    return [...this.rows[kind].values()];
  }

  lists(): List[] {
    return ([...this.rows.lists.values()] as List[]).filter((l) => !l.isDeleted);
  }

  fields(listId: string): Field[] {
    if (!this.liveList(listId)) return [];
    return this.owned('fields', listId)
      .filter((f) => !(f as Field).isDeleted)
      .sort((a, b) => (a as Field).order - (b as Field).order) as Field[];
  }

  items(listId: string): Item[] {
    if (!this.liveList(listId)) return [];
    return this.owned('items', listId).filter((i) => !(i as Item).isDeleted) as Item[];
  }

  values(itemId: string): ItemValue[] {
    const item = this.rows.items.get(itemId) as Item | undefined;
    if (!item || item.isDeleted || !this.liveList(item.listId)) return [];
    const out: ItemValue[] = [];
    for (const id of this.valuesByItem.get(itemId) ?? []) {
      const v = this.rows.itemValues.get(id) as ItemValue;
      const field = this.rows.fields.get(v.fieldId) as Field | undefined;
      if (field && !field.isDeleted && field.listId === item.listId) out.push(v);
    }
    return out;
  }

  private liveList(id: string): boolean {
    const list = this.rows.lists.get(id) as List | undefined;
    return list !== undefined && !list.isDeleted;
  }

  private owned(kind: 'fields' | 'items', listId: string): Row[] {
    return [...(this.byList[kind].get(listId) ?? [])].map((id) => this.rows[kind].get(id)!);
  }

  // ---- the copy and its indexes ----

  set(kind: Kind, row: Row): void {
    const held = this.rows[kind].get(row.id);
    this.rows[kind].set(row.id, row);
    this.index(kind, row, held);
  }

  private drop(kind: Kind, id: string): void {
    const held = this.rows[kind].get(id);
    if (!held) return;
    this.rows[kind].delete(id);
    this.unindex(kind, held);
  }

  private ownerOf(kind: Kind, row: Row): [Map<string, Set<string>>, string] | undefined {
    if (kind === 'fields' || kind === 'items') return [this.byList[kind], (row as Field | Item).listId];
    if (kind === 'itemValues') return [this.valuesByItem, (row as ItemValue).itemId];
    return undefined;
  }

  private index(kind: Kind, row: Row, held: Row | undefined): void {
    if (held) this.unindex(kind, held);
    const owner = this.ownerOf(kind, row);
    if (!owner) return;
    const [map, key] = owner;
    let set = map.get(key);
    if (!set) map.set(key, (set = new Set()));
    set.add(row.id);
  }

  private unindex(kind: Kind, row: Row): void {
    const owner = this.ownerOf(kind, row);
    owner?.[0].get(owner[1])?.delete(row.id);
  }

  // ---- writes: stored, queued, then synced ----

  private async write(kind: Kind, row: Row): Promise<Row> {
    const change: QueuedChange = { seq: this.nextSeq++, kind, row };
    this.set(kind, row);
    this.queue.push(change);
    await this.options.store.write({ put: [{ kind, row }], enqueue: [change] });
    this.statusChanged();
    if (this.started) this.requestSync(this.options.syncDebounceMs);
    return row;
  }

  // A change must outrank the version it replaces even when this device's clock is behind.
  private stamp(held: Row | undefined): number {
    return Math.max(this.now(), (held?.updatedAt ?? 0) + 1);
  }

  async createList(data: { name: string; id?: string }): Promise<List> {
    const t = this.stamp(undefined);
    const row: List = { id: data.id ?? globalThis.crypto.randomUUID(), name: data.name, createdAt: t, updatedAt: t, isDeleted: false };
    return (await this.write('lists', row)) as List;
  }

  async createField(data: Partial<Field> & { listId: string; name: string }): Promise<Field> {
    const t = this.stamp(undefined);
    const row: Field = {
      id: data.id ?? globalThis.crypto.randomUUID(),
      name: data.name,
      fieldType: data.fieldType ?? 'TEXT',
      fieldOptions: data.fieldOptions ?? '',
      alignment: data.alignment ?? 'start',
      listId: data.listId,
      order: data.order ?? 0,
      createdAt: t,
      updatedAt: t,
      isDeleted: false,
    };
    return (await this.write('fields', row)) as Field;
  }

  async createItem(data: { listId: string; id?: string }): Promise<Item> {
    const t = this.stamp(undefined);
    const row: Item = { id: data.id ?? globalThis.crypto.randomUUID(), listId: data.listId, createdAt: t, updatedAt: t, isDeleted: false };
    return (await this.write('items', row)) as Item;
  }

  /** Sets a cell. Its id defaults to one derived from item and field, the same on every device. */
  async setValue(itemId: string, fieldId: string, value: string, id = `v-${itemId}-${fieldId}`): Promise<ItemValue> {
    const held = this.rows.itemValues.get(id);
    const row: ItemValue = { id, itemId, fieldId, value, updatedAt: this.stamp(held) };
    return (await this.write('itemValues', row)) as ItemValue;
  }

  /** Changes members of a held row (not its id). */
  async update<K extends Kind>(kind: K, id: string, patch: Record<string, unknown>): Promise<Row> {
    const held = this.rows[kind].get(id);
    if (!held) throw new Error(`no ${kind} row ${id}`);
    return this.write(kind, { ...held, ...patch, id, updatedAt: this.stamp(held) } as Row);
  }

  /**
   * Marks a list, field or item deleted. Nothing under it is touched here: the server cascades
   * and its reply carries the result.
   */
  remove(kind: 'lists' | 'fields' | 'items', id: string): Promise<Row> {
    return this.update(kind, id, { isDeleted: true });
  }

  restore(kind: 'lists' | 'fields' | 'items', id: string): Promise<Row> {
    return this.update(kind, id, { isDeleted: false });
  }

  // ---- the sync ----

  private exclusive<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.lock.then(fn, fn);
    this.lock = run.catch(() => undefined);
    return run;
  }

  /** Runs a sync now (or joins the one about to start); rejects when it fails. */
  sync(): Promise<void> {
    if (this.queuedSync) return this.queuedSync;
    const run = this.exclusive(async () => {
      this.queuedSync = undefined;
      await this.runSync();
    });
    this.queuedSync = run;
    return run;
  }

  private async request(method: string, path: string, body?: unknown, signal?: AbortSignal, headers: Record<string, string> = {}): Promise<Response> {
    const route = path.split('?')[0];
    let res: Response;
    try {
      res = await this.options.fetch(this.options.baseUrl + path, {
        method,
        headers: {
          Authorization: `Bearer ${this.options.token}`,
          'X-Device-Id': this.deviceId,
          ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
          ...headers,
        },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal,
      });
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new Error(`${method} ${route}: ${(e as Error).message}`);
    }
    if (!res.ok) {
      let message = '';
      try {
        message = ((await res.json()) as { message?: string }).message ?? '';
      } catch {
        // Not the JSON error envelope; the status says enough.
      }
      throw new HttpError(res.status, `${method} ${route}: ${res.status}${message ? ' ' + message : ''}`);
    }
    return res;
  }

  private async runSync(): Promise<void> {
    if (this.closed) throw new Error('client closed');
    if (!this.online) throw new Error('offline');
    this.syncing = true;
    this.statusChanged();
    try {
      const covered = [...this.queue];
      const uploaded = new Map<string, Row>();
      const body: Record<string, unknown> = { lastSyncTimestamp: this.lastServerTimestamp, deviceId: this.deviceId };
      for (const kind of kinds) body[kind] = [];
      for (const [key, c] of latestChanges(covered)) {
        uploaded.set(key, c.row);
        (body[c.kind] as Row[]).push(c.row);
      }
      const res = await this.request('POST', '/api/sync', body);
      const reply = checkReply(await res.json());
      await this.applyReply(reply, uploaded, new Set(covered.map((c) => c.seq)), new Set());
      this.lastError = undefined;
    } catch (e) {
      this.lastError = (e as Error).message;
      throw e;
    } finally {
      this.syncing = false;
      this.statusChanged();
    }
  }

  /**
   * Applies a whole reply: every row by the merge rules, a stretch per store write, then the
   * orphans, the removal of the covered changes and the new serverTimestamp in one last write.
   * `replace` names lists whose rows the reply replaces wholesale (a full reply, for a repair).
   */
  private async applyReply(reply: SyncResponse, uploaded: Map<string, Row>, coveredSeqs: Set<number>, replace: Set<string>): Promise<void> {
    const all = replyRows(reply);
    const changedSince = () => new Set(this.queue.filter((c) => !coveredSeqs.has(c.seq)).map((c) => rowKey(c.kind, c.row.id)));
    const forced = new Set<string>();
    const remove: { kind: Kind; id: string }[] = [];
    if (replace.size > 0) {
      const pending = changedSince();
      const replyKeys = new Set<string>();
      const replyItems = new Set<string>();
      for (const { kind, row } of all) {
        if (kind === 'items' && replace.has((row as Item).listId)) replyItems.add(row.id);
      }
      for (const { kind, row } of all) {
        if (this.belongsTo(kind, row, replace, replyItems)) {
          forced.add(rowKey(kind, row.id));
          replyKeys.add(rowKey(kind, row.id));
        }
      }
      for (const { kind, row } of this.heldRowsOf(replace)) {
        const key = rowKey(kind, row.id);
        if (!replyKeys.has(key) && !pending.has(key)) remove.push({ kind, id: row.id });
      }
    }
    const lost: LostUpload[] = [];
    const total = all.length;
    const chunk = Math.max(1, this.options.applyChunkRows);
    let applied = 0;
    let lastPut: { kind: Kind; row: Row }[] = [];
    for (let start = 0; start < total || start === 0; start += chunk) {
      const part = all.slice(start, start + chunk);
      const merged = mergeRows(this, part, uploaded, changedSince(), forced);
      lost.push(...merged.lost);
      applied += part.length;
      if (start + chunk < total) {
        await this.options.store.write({ put: merged.put });
        this.emit('progress', { applied, total });
      } else {
        lastPut = merged.put;
      }
      if (total === 0) break;
    }
    for (const r of remove) this.drop(r.kind, r.id);
    const orphans = dropOrphans(this, reply.orphanItemValues, uploaded, changedSince());
    for (const r of orphans.remove) this.drop(r.kind, r.id);
    lost.push(...orphans.lost);
    await this.options.store.write({
      put: lastPut,
      remove: [...remove, ...orphans.remove],
      dequeue: [...coveredSeqs],
      lastServerTimestamp: reply.serverTimestamp,
    });
    this.queue = this.queue.filter((c) => !coveredSeqs.has(c.seq));
    this.lastServerTimestamp = reply.serverTimestamp;
    if (total > 0) this.emit('progress', { applied, total });
    for (const l of lost) this.emit('lost', l);
  }

  private belongsTo(kind: Kind, row: Row, lists: Set<string>, extraItems: Set<string>): boolean {
    switch (kind) {
      case 'lists':
        return lists.has(row.id);
      case 'fields':
      case 'items':
        return lists.has((row as Field | Item).listId);
      case 'itemValues': {
        const itemId = (row as ItemValue).itemId;
        if (extraItems.has(itemId)) return true;
        const item = this.rows.items.get(itemId) as Item | undefined;
        return item !== undefined && lists.has(item.listId);
      }
    }
  }

  /** The rows held of some lists, as a digest covers them: deleted ones and hidden values too. */
  private heldRowsOf(lists: Set<string>): { kind: Kind; row: Row }[] {
    const out: { kind: Kind; row: Row }[] = [];
    for (const listId of lists) {
      const list = this.rows.lists.get(listId);
      if (list) out.push({ kind: 'lists', row: list });
      for (const row of this.owned('fields', listId)) out.push({ kind: 'fields', row });
      for (const item of this.owned('items', listId)) {
        out.push({ kind: 'items', row: item });
        for (const id of this.valuesByItem.get(item.id) ?? []) out.push({ kind: 'itemValues', row: this.rows.itemValues.get(id)! });
      }
    }
    return out;
  }

  // ---- the background loop ----

  /** Starts syncing in the background and following the event feed. */
  start(): void {
    if (this.started || this.closed) return;
    this.started = true;
    this.requestSync(0);
    if (this.options.realtime !== 'off') this.realtimeLoopDone = this.realtimeLoop();
  }

  /** Schedules a background sync; a sync already scheduled keeps its time. */
  requestSync(delayMs = this.options.syncDebounceMs): void {
    if (!this.started || this.closed || !this.online || this.syncTimer !== undefined) return;
    this.syncTimer = setTimeout(() => {
      this.syncTimer = undefined;
      this.sync().then(
        () => {
          this.syncFailures = 0;
          void this.maybeCheckDigests();
        },
        (e: Error) => {
          if (this.closed || !this.online) return;
          this.emit('error', e);
          this.requestSync(backoffDelay(++this.syncFailures, this.options.backoff, this.options.random));
        },
      );
    }, delayMs);
  }

  /** Going offline stops syncs and the event feed; coming back syncs at once and resumes it. */
  setOnline(online: boolean): void {
    if (this.online === online) return;
    this.online = online;
    if (!online) {
      clearTimeout(this.syncTimer);
      this.syncTimer = undefined;
      this.realtimeAbort?.abort();
    } else {
      this.syncFailures = 0;
      this.requestSync(0);
      this.wakeRealtime?.();
    }
    this.statusChanged();
  }

  /** Stops everything and waits for what is running; the store stays open (the caller's). */
  async close(): Promise<void> {
    this.closed = true;
    clearTimeout(this.syncTimer);
    this.syncTimer = undefined;
    this.realtimeAbort?.abort();
    this.wakeRealtime?.();
    await this.realtimeLoopDone;
    await this.lock;
  }

  // ---- realtime: the event stream, the long poll as fallback ----

  private async realtimeLoop(): Promise<void> {
    let failures = 0;
    let pollUntil = 0;
    while (!this.closed) {
      if (!this.online) {
        this.setRealtime('off');
        await new Promise<void>((resolve) => (this.wakeRealtime = resolve));
        this.wakeRealtime = undefined;
        continue;
      }
      const abort = (this.realtimeAbort = new AbortController());
      const usePoll = this.options.realtime === 'poll' || Date.now() < pollUntil;
      try {
        if (usePoll) await this.pollOnce(abort.signal);
        else {
          await this.streamOnce(abort.signal);
        }
        failures = 0;
      } catch (e) {
        if (abort.signal.aborted) continue;
        ++failures;
        this.lastError = (e as Error).message;
        this.setRealtime('connecting');
        if (!usePoll && failures >= this.options.streamFailuresBeforePoll) {
          pollUntil = Date.now() + this.options.pollFallbackMs;
          failures = 0;
        }
        await this.sleep(backoffDelay(Math.max(1, failures), this.options.backoff, this.options.random), abort.signal);
      }
    }
    this.setRealtime('off');
  }

  private sleep(ms: number, signal: AbortSignal): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      signal.addEventListener('abort', () => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  private setRealtime(state: Status['realtime']): void {
    if (this.realtimeState === state) return;
    this.realtimeState = state;
    this.statusChanged();
  }

  // A resume from a time re-reads that millisecond; what was seen of it is dropped.
  private resumeSince(): string {
    return String(Math.max(0, this.cursor.since - 1));
  }

  private async streamOnce(signal: AbortSignal): Promise<void> {
    const query = new URLSearchParams({ deviceId: this.deviceId });
    const headers: Record<string, string> = { Accept: 'text/event-stream' };
    if (this.cursor.lastEventId) headers['Last-Event-ID'] = this.cursor.lastEventId;
    else query.set('since', this.resumeSince());
    let res: Response;
    try {
      res = await this.request('GET', '/api/notifications/stream?' + query.toString(), undefined, signal, headers);
    } catch (e) {
      // An id the server no longer takes: go on from the time instead.
      if (e instanceof HttpError && e.status === 400) this.cursor.lastEventId = undefined;
      throw e;
    }
    if (!res.body) throw new Error('GET /api/notifications/stream: no body');
    this.setRealtime('stream');
    const parser = new SseParser();
    const reader = res.body.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        for (const ev of parser.feedBytes(value)) {
          if (ev.event !== 'message' || ev.data === '') continue;
          this.deliver(JSON.parse(ev.data) as NotificationEvent, ev.id);
        }
      }
    } finally {
      reader.cancel().catch(() => undefined);
    }
  }

  private async pollOnce(signal: AbortSignal): Promise<void> {
    const query = new URLSearchParams({ deviceId: this.deviceId, since: this.resumeSince(), wait: String(this.options.pollWaitSeconds) });
    const res = await this.request('GET', '/api/notifications/poll?' + query.toString(), undefined, signal);
    const reply = (await res.json()) as PollResponse;
    this.setRealtime('poll');
    for (const e of reply.notifications) this.deliver(e, undefined);
  }

  private deliver(e: NotificationEvent, streamId: string | undefined): void {
    const c = this.cursor;
    if (e.createdAt < c.since || (e.createdAt === c.since && c.atSince.has(e.id))) {
      if (streamId) c.lastEventId = streamId;
      return;
    }
    if (e.createdAt > c.since) {
      c.since = e.createdAt;
      c.atSince = new Set();
    }
    c.atSince.add(e.id);
    c.lastEventId = streamId;
    this.emit('event', e);
    if (e.deviceIdOrigin !== this.deviceId) this.requestSync(this.options.syncDebounceMs);
  }

  // ---- the divergence check ----

  /** This device's digest of one list it holds, over the rows exactly as stored. */
  async localDigest(listId: string): Promise<DigestFigures> {
    const rows = this.heldRowsOf(new Set([listId]));
    if (rows.length === 0) return { rows: 0, digest: null };
    return listDigest(rows.map(({ kind, row }) => ({ kind: digestKind[kind], row })));
  }

  private async serverDigests(listIds: string[]): Promise<Map<string, DigestFigures>> {
    const out = new Map<string, DigestFigures>();
    for (let i = 0; i < listIds.length; i += 100) {
      const body: DigestRequest = { listIds: listIds.slice(i, i + 100) };
      const res = await this.request('POST', '/api/digests', body);
      // A server without the route answers with the web application's page.
      if (!(res.headers.get('content-type') ?? '').includes('json')) throw new HttpError(404, 'POST /api/digests: not offered by this server');
      const reply = (await res.json()) as DigestBatch;
      for (const d of reply.digests) out.set(d.listId, { rows: d.rows, digest: d.digest });
    }
    return out;
  }

  private async mismatched(listIds: string[]): Promise<{ id: string; server: DigestFigures }[]> {
    const server = await this.serverDigests(listIds);
    const out: { id: string; server: DigestFigures }[] = [];
    for (const id of listIds) {
      const theirs = server.get(id) ?? { rows: 0, digest: null };
      if ((await this.localDigest(id)).digest !== theirs.digest) out.push({ id, server: theirs });
    }
    return out;
  }

  private async maybeCheckDigests(): Promise<void> {
    if (this.digestsUnsupported || this.closed) return;
    ++this.syncsSinceCheck;
    const due = this.syncsSinceCheck >= this.options.digestEverySyncs || Date.now() - this.lastCheckAt >= this.options.digestEveryMs;
    if (!due || this.queue.length > 0) return;
    try {
      await this.checkDigests();
    } catch (e) {
      this.emit('error', e as Error);
    }
  }

  /**
   * Compares the digest of each held list (all by default) with the server's; a list that still
   * differs after a sync is fetched again whole and its rows replaced. Lists with changes still
   * queued are left for a later check: their copy is ahead of the server by design.
   */
  async checkDigests(listIds?: string[]): Promise<{ checked: number; repaired: string[] }> {
    this.syncsSinceCheck = 0;
    this.lastCheckAt = Date.now();
    const wanted = () => {
      const pending = this.listsWithPendingChanges();
      return (listIds ?? [...this.rows.lists.keys()]).filter((id) => !pending.has(id));
    };
    let ids = wanted();
    if (ids.length === 0) return { checked: 0, repaired: [] };
    let found: { id: string; server: DigestFigures }[];
    try {
      found = await this.mismatched(ids);
    } catch (e) {
      if (e instanceof HttpError && (e.status === 404 || e.status === 405)) this.digestsUnsupported = true;
      throw e;
    }
    if (found.length > 0) {
      // Changes in flight look like divergence; a sync first tells them apart.
      await this.sync();
      const still = new Set(wanted());
      ids = found.map((f) => f.id).filter((id) => still.has(id));
      found = ids.length > 0 ? await this.mismatched(ids) : [];
    }
    if (found.length > 0) await this.repair(found);
    return { checked: ids.length, repaired: found.map((f) => f.id) };
  }

  private listsWithPendingChanges(): Set<string> {
    const out = new Set<string>();
    for (const c of this.queue) {
      const r = c.row as Partial<Field & ItemValue>;
      if (c.kind === 'lists') out.add(c.row.id);
      else if (r.listId !== undefined) out.add(r.listId);
      else if (r.itemId !== undefined) {
        const item = this.rows.items.get(r.itemId) as Item | undefined;
        if (item) out.add(item.listId);
      }
    }
    return out;
  }

  private repair(found: { id: string; server: DigestFigures }[]): Promise<void> {
    return this.exclusive(async () => {
      const before = new Map<string, DigestFigures>();
      for (const f of found) before.set(f.id, await this.localDigest(f.id));
      // A full reply without uploads: queued changes stay queued and go up with the next sync.
      const res = await this.request('POST', '/api/sync', { lastSyncTimestamp: 0, deviceId: this.deviceId });
      const reply = checkReply(await res.json());
      await this.applyReply(reply, new Map(), new Set(), new Set(found.map((f) => f.id)));
      for (const f of found) {
        this.emit('repair', { listId: f.id, before: before.get(f.id)!, after: await this.localDigest(f.id), server: f.server });
      }
    });
  }
}

function checkReply(value: unknown): SyncResponse {
  const r = value as SyncResponse;
  const ok =
    r !== null &&
    typeof r === 'object' &&
    kinds.every((k) => Array.isArray(r[k])) &&
    Array.isArray(r.orphanItemValues) &&
    typeof r.serverTimestamp === 'number';
  if (!ok) throw new Error('POST /api/sync: the reply is not a sync reply');
  return r;
}
