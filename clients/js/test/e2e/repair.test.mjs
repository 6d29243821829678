// A device whose stored copy was damaged (a row dropped, a value changed) is found by the digest
// check against the real server and repaired, without losing the changes it still has queued.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { canonicalJson, MemoryStore, memoryBacking, SyncClient } from '../../dist/index.js';
import { addToken, freshDatabase, hasDigestRoutes, serverRows, startServer } from './harness.mjs';

const token = 'js-repair-token';

test('a damaged copy is found by its digest and fetched again', async () => {
  const db = await freshDatabase();
  const server = await startServer(db.url);
  try {
    addToken(db, token);
    assert.ok(await hasDigestRoutes(server.url, token), 'the server offers the digest routes');
    const backing = memoryBacking();
    const options = { baseUrl: server.url, token, store: new MemoryStore(backing), deviceId: 'repaired', realtime: 'off' };
    let client = await SyncClient.open(options);
    await client.createList({ id: 'L', name: 'Groceries' });
    await client.createField({ id: 'what', listId: 'L', name: 'What' });
    await client.createField({ id: 'qty', listId: 'L', name: 'Qty', order: 1 });
    for (let i = 0; i < 5; ++i) {
      await client.createItem({ id: 'row' + i, listId: 'L' });
      await client.setValue('row' + i, 'what', 'thing ' + i);
      await client.setValue('row' + i, 'qty', String(i));
    }
    await client.createList({ id: 'other', name: 'Untouched' });
    await client.sync();
    await client.remove('items', 'row4');
    await client.sync();
    assert.deepEqual((await client.checkDigests()).repaired, [], 'a sound copy needs no repair');
    await client.close();

    // Damage, as a crash or a bug elsewhere could: one value gone, one changed; and a change
    // queued in another list, which must reach the server.
    backing.rows.itemValues.delete('v-row1-what');
    const changed = backing.rows.itemValues.get('v-row2-qty');
    backing.rows.itemValues.set('v-row2-qty', { ...changed, value: 'tampered' });
    client = await SyncClient.open(options);
    await client.createItem({ id: 'queued', listId: 'other' });
    const repairs = [];
    client.on('repair', (r) => repairs.push(r));
    const result = await client.checkDigests(['L']);
    assert.deepEqual(result.repaired, ['L']);
    assert.equal(repairs.length, 1);
    assert.notEqual(repairs[0].before.digest, repairs[0].server.digest);
    assert.deepEqual(repairs[0].after, repairs[0].server);
    assert.ok(client.get('items', 'queued'), 'the queued change is kept');
    await client.sync();

    const rows = await serverRows(server.url, token);
    assert.ok(rows.items.some((i) => i.id === 'queued'));
    for (const kind of ['lists', 'fields', 'items', 'itemValues']) {
      const want = rows[kind].map(canonicalJson).sort();
      const got = client.allRows(kind).map(canonicalJson).sort();
      assert.deepEqual(got, want, kind);
    }
    // The hidden values of the deleted item count too.
    assert.ok(client.allRows('itemValues').some((v) => v.itemId === 'row4'));
    assert.deepEqual((await client.checkDigests()).repaired, []);
    await client.close();
  } finally {
    await server.stop();
    db.drop();
  }
});
