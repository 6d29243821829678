import assert from 'node:assert/strict';
import { test } from 'node:test';
import { backoffDelay, MemoryStore, memoryBacking, SyncClient } from '../dist/index.js';

const token = 'secret-device-token';
const emptyReply = (ts, extra = {}) => ({ lists: [], fields: [], items: [], itemValues: [], orphanItemValues: [], serverTimestamp: ts, ...extra });

// A server stand-in: each request is recorded and answered by `answer(body, n)`.
function fakeFetch(answer) {
  const requests = [];
  const fetch = async (url, init) => {
    const body = init.body ? JSON.parse(init.body) : undefined;
    requests.push({ url, init, body });
    const reply = await answer(body, requests.length, url);
    if (reply instanceof Response) return reply;
    return new Response(JSON.stringify(reply), { status: 200, headers: { 'Content-Type': 'application/json' } });
  };
  return { fetch, requests };
}

const open = (backing, fetch, extra = {}) =>
  SyncClient.open({ baseUrl: 'http://server', token, store: new MemoryStore(backing), deviceId: 'dev', fetch, now: () => 1000, realtime: 'off', ...extra });

function until(predicate, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (predicate()) return resolve();
      if (Date.now() - started > 5000) return reject(new Error('timed out waiting for ' + what));
      setTimeout(poll, 5);
    };
    poll();
  });
}

test('a queued change survives a failed sync and a restart, and leaves only with a covering reply', async () => {
  const backing = memoryBacking();
  const down = fakeFetch(() => {
    throw new TypeError('fetch failed');
  });
  let client = await open(backing, down.fetch);
  const list = await client.createList({ id: 'L', name: 'Groceries' });
  await assert.rejects(client.sync(), /POST \/api\/sync: fetch failed/);
  assert.equal(client.status.pendingUploads, 1);
  await client.close();

  const up = fakeFetch((body) => emptyReply(5000, { lists: body.lists }));
  client = await open(backing, up.fetch);
  assert.equal(client.status.pendingUploads, 1, 'the queue is read back from the store');
  await client.sync();
  assert.deepEqual(up.requests[0].body.lists, [list]);
  assert.equal(up.requests[0].body.lastSyncTimestamp, 0);
  assert.equal(up.requests[0].init.headers.Authorization, 'Bearer ' + token);
  assert.equal(client.status.pendingUploads, 0);
  assert.equal(backing.queue.size, 0);
  assert.equal(backing.lastServerTimestamp, 5000);
  await client.sync();
  assert.equal(up.requests[1].body.lastSyncTimestamp, 5000);
  assert.deepEqual(up.requests[1].body.lists, []);
});

test('a sync that fails midway keeps the queue and the old serverTimestamp', async () => {
  const failures = [
    { name: 'an error status', reply: () => new Response('{"error":"Sync failed","message":"Sync failed"}', { status: 500 }), want: /500 Sync failed/ },
    { name: 'a cut-off body', reply: () => new Response('{"lists":[', { status: 200 }), want: /JSON/ },
    { name: 'not a sync reply', reply: () => ({ lists: [] }), want: /not a sync reply/ },
    { name: 'the store failing on the last write', reply: (body) => emptyReply(9000, { lists: body.lists }), breakStore: true, want: /disk full/ },
  ];
  for (const f of failures) {
    const backing = memoryBacking();
    backing.lastServerTimestamp = 4000;
    const server = fakeFetch(f.reply);
    const client = await open(backing, server.fetch);
    await client.createList({ id: 'L', name: 'x' });
    if (f.breakStore) {
      const store = new MemoryStore(backing);
      const write = store.write.bind(store);
      store.write = async (change) => {
        if (change.lastServerTimestamp !== undefined) throw new Error('disk full');
        return write(change);
      };
      client.options.store = store;
    }
    const error = await client.sync().then(() => undefined, (e) => e);
    assert.match(String(error?.message), f.want, f.name);
    assert.ok(!error.message.includes(token), 'the token stays out of errors');
    assert.equal(backing.queue.size, 1, f.name);
    assert.equal(backing.lastServerTimestamp, 4000, f.name);
    assert.equal(client.status.pendingUploads, 1, f.name);
    assert.equal(client.status.lastError, error.message);
    await client.close();
  }
});

test('a change made while a sync is in flight is not taken off the queue by its reply', async () => {
  let release;
  const gate = new Promise((r) => (release = r));
  const server = fakeFetch(async (body, n) => {
    if (n === 1) await gate;
    return emptyReply(100 * n, { lists: body.lists });
  });
  const client = await open(memoryBacking(), server.fetch);
  await client.createList({ id: 'L', name: 'first' });
  const running = client.sync();
  await until(() => server.requests.length === 1, 'the first request');
  await client.update('lists', 'L', { name: 'second' });
  release();
  await running;
  assert.equal(client.get('lists', 'L').name, 'second', 'the newer local change stays in view');
  assert.equal(client.status.pendingUploads, 1);
  await client.sync();
  assert.equal(server.requests[1].body.lists[0].name, 'second');
  assert.equal(client.status.pendingUploads, 0);
});

test('a local change outranks the held version even when the device clock is behind', async () => {
  const server = fakeFetch(() =>
    emptyReply(10, { lists: [{ id: 'L', name: 'a', createdAt: 5000, updatedAt: 9000, isDeleted: false }] }),
  );
  const client = await open(memoryBacking(), server.fetch);
  await client.sync();
  const row = await client.update('lists', 'L', { name: 'b' });
  assert.equal(row.updatedAt, 9001);
});

test('values under a deleted item or field are kept, hidden, and come back with it', async () => {
  const list = { id: 'L', name: 'l', createdAt: 1, updatedAt: 1, isDeleted: false };
  const field = { id: 'f', name: 'f', fieldType: 'TEXT', fieldOptions: '', alignment: 'start', listId: 'L', order: 0, createdAt: 1, updatedAt: 1, isDeleted: false };
  const item = { id: 'i', listId: 'L', createdAt: 1, updatedAt: 1, isDeleted: false };
  const value = { id: 'v', itemId: 'i', fieldId: 'f', value: 'milk', updatedAt: 1 };
  const replies = [
    emptyReply(10, { lists: [list], fields: [field], items: [item], itemValues: [value] }),
    emptyReply(20, { items: [{ ...item, updatedAt: 2, isDeleted: true }] }),
    emptyReply(30, { items: [{ ...item, updatedAt: 3 }], fields: [{ ...field, updatedAt: 3, isDeleted: true }] }),
    emptyReply(40, { fields: [{ ...field, updatedAt: 4 }] }),
    emptyReply(50, { lists: [{ ...list, updatedAt: 5, isDeleted: true }] }),
  ];
  const server = fakeFetch((_, n) => replies[n - 1]);
  const client = await open(memoryBacking(), server.fetch);
  const seen = [];
  for (let n = 0; n < replies.length; ++n) {
    await client.sync();
    seen.push([client.values('i').map((v) => v.value), client.items('L').length, client.fields('L').length]);
  }
  assert.deepEqual(seen, [
    [['milk'], 1, 1],
    [[], 0, 1],
    [[], 1, 0],
    [['milk'], 1, 1],
    [[], 0, 0],
  ]);
  assert.deepEqual(client.allRows('itemValues'), [value], 'nothing under a deleted parent was dropped');
  assert.equal(server.requests.every((r) => r.body.itemValues.length === 0), true, 'no cascade computed or sent');
});

test('lost uploads and unplaced values reach onLost; a large reply reports progress', async () => {
  const rows = Array.from({ length: 25 }, (_, i) => ({ id: 'i' + i, listId: 'L', createdAt: 1, updatedAt: 1, isDeleted: false }));
  const server = fakeFetch((body) =>
    emptyReply(10, {
      lists: [{ ...body.lists[0], name: 'won', updatedAt: body.lists[0].updatedAt + 5 }],
      items: rows,
      orphanItemValues: [{ id: body.itemValues[0].id, itemId: 'x', fieldId: 'nope', reason: 'missingField' }],
    }),
  );
  const client = await open(memoryBacking(), server.fetch, { applyChunkRows: 10 });
  await client.createList({ id: 'L', name: 'mine' });
  await client.setValue('x', 'nope', 'v');
  const lost = [];
  const progress = [];
  client.on('lost', (l) => lost.push([l.kind, l.reason, l.stored?.name]));
  client.on('progress', (p) => progress.push(p.applied + '/' + p.total));
  await client.sync();
  assert.deepEqual(lost, [['lists', 'overwritten', 'won'], ['itemValues', 'missingField', undefined]]);
  assert.deepEqual(progress, ['10/26', '20/26', '26/26']);
  assert.equal(client.get('lists', 'L').name, 'won');
  assert.equal(client.get('itemValues', 'v-x-nope'), undefined);
});

test('background syncs retry with growing, jittered delays until one succeeds', async () => {
  const server = fakeFetch((body, n) => (n < 4 ? new Response('', { status: 503 }) : emptyReply(7, { lists: body.lists })));
  const client = await open(memoryBacking(), server.fetch, { backoff: { baseMs: 5, maxMs: 40 } });
  await client.createList({ name: 'x' });
  client.start();
  await until(() => client.status.pendingUploads === 0, 'the queue to empty');
  assert.equal(server.requests.filter((r) => r.url.endsWith('/api/sync')).length, 4);
  assert.equal(client.status.lastError, undefined);
  await client.close();

  const cases = [
    { attempt: 1, random: 0, want: 250 },
    { attempt: 1, random: 1, want: 500 },
    { attempt: 3, random: 1, want: 2000 },
    { attempt: 3, random: 0.5, want: 1500 },
    { attempt: 20, random: 1, want: 60000 },
    { attempt: 1000, random: 0, want: 30000 },
  ];
  for (const c of cases) assert.equal(backoffDelay(c.attempt, { baseMs: 500, maxMs: 60000 }, () => c.random), c.want, JSON.stringify(c));
});

test('the digest check repairs only a list that still differs after a sync, keeping queued changes', async () => {
  const { listDigest } = await import('../dist/index.js');
  const list = (id) => ({ id, name: id, createdAt: 1, updatedAt: 1, isDeleted: false });
  const item = { id: 'i', listId: 'A', createdAt: 1, updatedAt: 1, isDeleted: true };
  const value = { id: 'v', itemId: 'i', fieldId: 'f', value: 'kept', updatedAt: 1 };
  const stored = { lists: [list('A'), list('B')], fields: [], items: [item], itemValues: [value] };
  const digestOf = (id) => {
    const rows = [
      ...stored.lists.filter((l) => l.id === id).map((row) => ({ kind: 'list', row })),
      ...stored.items.filter((i) => i.listId === id).map((row) => ({ kind: 'item', row })),
      ...stored.itemValues.filter((v) => stored.items.some((i) => i.id === v.itemId && i.listId === id)).map((row) => ({ kind: 'value', row })),
    ];
    return listDigest(rows);
  };
  const server = fakeFetch(async (body, n, url) => {
    if (url.endsWith('/api/digests')) {
      return { digests: await Promise.all(body.listIds.map(async (listId) => ({ listId, ...(await digestOf(listId)) }))) };
    }
    // A user's change arriving while the repair's full reply is on its way.
    if (editDuringRepair && body.lastSyncTimestamp === 0) await client.createItem({ id: 'during', listId: 'A' });
    return emptyReply(100 + n, body.lastSyncTimestamp === 0 ? stored : {});
  });
  let editDuringRepair = false;
  let client;
  const backing = memoryBacking();
  client = await open(backing, server.fetch);
  await client.sync();
  assert.deepEqual((await client.checkDigests()).repaired, []);
  await client.close();
  backing.rows.itemValues.set('v', { ...value, value: 'changed' });
  backing.rows.lists.set('stray', list('stray'));
  client = await open(backing, server.fetch);
  await client.createItem({ id: 'new', listId: 'B' });
  editDuringRepair = true;
  const repairs = [];
  client.on('repair', (r) => repairs.push(r.listId));
  const result = await client.checkDigests();
  assert.deepEqual(result.repaired.sort(), ['A', 'stray']);
  assert.deepEqual(repairs.sort(), ['A', 'stray']);
  assert.equal(client.get('itemValues', 'v').value, 'kept', 'the hidden value is restored as stored');
  assert.equal(client.get('lists', 'stray'), undefined, 'a list the server does not hold is dropped');
  assert.ok(client.get('items', 'new'));
  assert.ok(client.get('items', 'during'), 'a change queued during the repair stays in the copy');
  assert.equal(client.status.pendingUploads, 1, 'and in the queue');
});
