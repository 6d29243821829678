import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MemoryStore, memoryBacking } from '../dist/index.js';

// The contract every LocalStore keeps; the IndexedDB store is written to the same one.
async function storeContract(reopen) {
  let store = await reopen();
  const fresh = await store.load();
  assert.equal(fresh.lastServerTimestamp, 0);
  assert.equal(fresh.deviceId, undefined);
  assert.deepEqual(fresh.queue, []);
  const row = { id: 'i', listId: 'L', createdAt: 1, updatedAt: 2, isDeleted: false };
  await store.write({
    put: [{ kind: 'items', row }, { kind: 'lists', row: { id: 'L', name: 'x', createdAt: 1, updatedAt: 1, isDeleted: false } }],
    enqueue: [{ seq: 1, kind: 'items', row }, { seq: 2, kind: 'items', row: { ...row, updatedAt: 3 } }],
    deviceId: 'dev',
  });
  row.updatedAt = 99;
  await store.write({ remove: [{ kind: 'lists', id: 'L' }], dequeue: [1], lastServerTimestamp: 700 });
  await store.close();

  store = await reopen();
  const back = await store.load();
  assert.deepEqual([...back.rows.items.values()], [{ id: 'i', listId: 'L', createdAt: 1, updatedAt: 2, isDeleted: false }], 'stored as written, not shared');
  assert.equal(back.rows.lists.size, 0);
  assert.deepEqual(back.queue.map((c) => [c.seq, c.row.updatedAt]), [[2, 3]]);
  assert.equal(back.lastServerTimestamp, 700);
  assert.equal(back.deviceId, 'dev');
  back.rows.items.get('i').updatedAt = 5;
  assert.equal((await store.load()).rows.items.get('i').updatedAt, 2, 'loaded rows are copies');
}

test('the in-memory store keeps the store contract across a reopen', async () => {
  const backing = memoryBacking();
  await storeContract(async () => new MemoryStore(backing));
});
