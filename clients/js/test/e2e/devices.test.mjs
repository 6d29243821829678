// Eight library instances with skewed clocks and offline spells, and a REST writer, against two
// server processes on one database. At the end every copy must equal the server's rows as a
// first sync returns them, every device must have seen every event of the others, and every
// digest must agree with the server's.
//   WGK_JS_SEED (first seed), WGK_JS_RUNS (seeds, default 3), WGK_JS_ROUNDS (default 25)
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { canonicalJson, MemoryStore, memoryBacking, SyncClient } from '../../dist/index.js';
import { addToken, freshDatabase, hasDigestRoutes, serverRows, startServer, waitFor } from './harness.mjs';

const env = (name, fallback) => (process.env[name] ? Number(process.env[name]) : fallback);
const firstSeed = env('WGK_JS_SEED', 20270103);
const runs = env('WGK_JS_RUNS', 3);
const rounds = env('WGK_JS_ROUNDS', 60);
const deviceCount = 8;
const token = 'js-device-token';
const kinds = ['lists', 'fields', 'items', 'itemValues'];

function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { next, int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)), pick: (xs) => xs[Math.floor(next() * xs.length)], chance: (p) => next() < p };
}

async function editOnce(c, r, name, counter) {
  const lists = c.lists();
  if (lists.length === 0) return c.createList({ id: `${name}-l${counter.n++}`, name: 'list' });
  const list = r.pick(lists);
  const fields = c.fields(list.id);
  const items = c.items(list.id);
  const op = r.next() * 20;
  if (op < 1 && lists.length < 4) return c.createList({ id: `${name}-l${counter.n++}`, name: 'list ' + r.int(0, 999) });
  if (op < 3 && fields.length < 4) return c.createField({ id: `${name}-f${counter.n++}`, listId: list.id, name: 'f', order: r.int(0, 9) });
  if (op < 6) return c.createItem({ id: `${name}-i${counter.n++}`, listId: list.id });
  if (op < 14 && fields.length && items.length) return c.setValue(r.pick(items).id, r.pick(fields).id, `${name}:${r.int(0, 9999)}`);
  if (op < 15) return c.update('lists', list.id, { name: 'renamed ' + r.int(0, 999) });
  if (op < 16 && items.length) return c.remove('items', r.pick(items).id);
  if (op < 16.5 && fields.length) return c.remove('fields', r.pick(fields).id);
  if (op < 16.8) return c.remove('lists', list.id);
  if (op < 18) {
    const gone = c.allRows('items').filter((i) => i.isDeleted && i.listId === list.id);
    if (gone.length) return c.restore('items', r.pick(gone).id);
  }
  if (op < 19) {
    const gone = c.allRows('lists').filter((l) => l.isDeleted);
    if (gone.length) return c.restore('lists', r.pick(gone).id);
  }
}

// The REST writer: updates and deletes through the resource routes, as a second kind of writer.
async function restAct(urls, r, rows) {
  const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'X-Device-Id': 'rest-writer' };
  const base = r.pick(urls);
  const live = (k) => rows[k].filter((x) => !x.isDeleted);
  const roll = r.int(0, 9);
  let res;
  if (roll < 3 && live('items').length && live('fields').length) {
    const item = r.pick(live('items'));
    const fields = live('fields').filter((f) => f.listId === item.listId);
    if (!fields.length) return;
    const field = r.pick(fields);
    const body = { id: `v-${item.id}-${field.id}`, itemId: item.id, fieldId: field.id, value: 'rest:' + r.int(0, 9999), updatedAt: Date.now() };
    res = await fetch(base + '/api/items/values', { method: 'POST', headers, body: JSON.stringify(body) });
  } else if (roll < 5 && rows.items.length) {
    res = await fetch(base + '/api/items/' + encodeURIComponent(r.pick(rows.items).id), { method: 'PUT', headers, body: '{}' });
  } else if (roll < 6 && rows.lists.length) {
    res = await fetch(base + '/api/lists/' + encodeURIComponent(r.pick(rows.lists).id), { method: 'PUT', headers, body: JSON.stringify({ name: 'rest ' + r.int(0, 99) }) });
  } else if (roll < 8 && rows.items.length) {
    res = await fetch(base + '/api/items/' + encodeURIComponent(r.pick(rows.items).id), { method: 'DELETE', headers });
  } else if (roll < 9 && rows.fields.length && r.chance(0.5)) {
    res = await fetch(base + '/api/fields/' + encodeURIComponent(r.pick(rows.fields).id), { method: 'DELETE', headers });
  } else return;
  await res.arrayBuffer();
}

function divergentRows(client, server) {
  let divergent = 0;
  for (const kind of kinds) {
    const want = new Map(server[kind].map((row) => [row.id, canonicalJson(row)]));
    const got = new Map(client.allRows(kind).map((row) => [row.id, canonicalJson(row)]));
    for (const [id, text] of want) if (got.get(id) !== text) ++divergent;
    for (const id of got.keys()) if (!want.has(id)) ++divergent;
  }
  return divergent;
}

async function simulate(seed) {
  const db = await freshDatabase();
  const servers = [];
  const devices = [];
  try {
    // Device clocks run up to 4 s ahead. Odd seeds let the server take such times as sent, even
    // ones have it clamp them to its own clock, which makes uploads come back older than sent.
    const serverEnv = { SYNC_MAX_FUTURE_SKEW_MS: seed % 2 ? '5000' : '0' };
    servers.push(await startServer(db.url, serverEnv), await startServer(db.url, serverEnv));
    addToken(db, token);
    const urls = servers.map((s) => s.url);
    const r = rng(seed);
    for (let i = 0; i < deviceCount; ++i) {
      const offset = r.int(-4000, 4000);
      const name = 'd' + i;
      const client = await SyncClient.open({
        baseUrl: urls[i % 2],
        token,
        store: new MemoryStore(memoryBacking()),
        deviceId: name,
        now: () => Date.now() + offset,
        random: rng(seed + i).next,
        syncDebounceMs: 30,
        backoff: { baseMs: 50, maxMs: 1000 },
        // Two devices follow the long poll, the others the stream.
        realtime: i < 2 ? 'poll' : 'stream',
        pollWaitSeconds: 2,
        digestEverySyncs: 1e9,
      });
      const seen = new Set();
      client.on('event', (e) => seen.add(e.id));
      devices.push({ name, client, seen, r: rng(seed * 31 + i), counter: { n: 0 }, offline: 0 });
      client.start();
    }
    const restRng = rng(seed ^ 0x5bd1e995);
    let failedSyncs = 0;
    for (let round = 0; round < rounds; ++round) {
      for (const d of devices) {
        if (d.offline > 0 && --d.offline === 0) d.client.setOnline(true);
        else if (d.offline === 0 && d.r.chance(0.08)) {
          d.offline = d.r.int(2, 5);
          d.client.setOnline(false);
        }
        for (let n = d.r.int(0, 3); n > 0; --n) await editOnce(d.client, d.r, d.name, d.counter);
      }
      const rows = await serverRows(r.pick(urls), token);
      for (let n = restRng.int(0, 2); n > 0; --n) await restAct(urls, restRng, rows);
      await Promise.all(devices.filter((d) => d.offline === 0).map((d) => d.client.sync().catch(() => ++failedSyncs)));
    }
    for (const d of devices) d.client.setOnline(true);
    // Two passes: the first uploads what is left, the second brings everyone everything.
    for (let pass = 0; pass < 2; ++pass) for (const d of devices) await d.client.sync();
    const server = await serverRows(urls[0], token);
    const divergent = devices.map((d) => divergentRows(d.client, server));

    const expected = (name) => db.query(`SELECT id FROM notifications WHERE deviceidorigin IS DISTINCT FROM '${name}'`).split('\n').filter(Boolean);
    await waitFor(() => devices.every((d) => expected(d.name).every((id) => d.seen.has(id))), 'every event to reach every device').catch(() => undefined);
    const missed = devices.map((d) => expected(d.name).filter((id) => !d.seen.has(id)).length);
    const events = Number(db.query('SELECT count(*) FROM notifications'));

    assert.ok(await hasDigestRoutes(urls[0], token), 'the server offers the digest routes');
    let digestsDiffering = 0;
    for (const d of devices) {
      const { checked, repaired } = await d.client.checkDigests();
      assert.equal(checked, d.client.allRows('lists').length);
      digestsDiffering += repaired.length;
    }
    const records = kinds.reduce((n, k) => n + server[k].length, 0);
    console.log(`seed=${seed} records=${records} events=${events} divergent=${divergent.reduce((a, b) => a + b)} missed=${missed.reduce((a, b) => a + b)} failedSyncs=${failedSyncs} digestsDiffering=${digestsDiffering}`);
    assert.deepEqual(divergent, devices.map(() => 0), 'divergent rows per device');
    assert.deepEqual(missed, devices.map(() => 0), 'missed events per device');
    assert.equal(digestsDiffering, 0, 'lists whose digest differs from the server\'s');
    assert.ok(records > 50, 'the run wrote a meaningful amount of data');
  } finally {
    await Promise.all(devices.map((d) => d.client.close()));
    await Promise.all(servers.map((s) => s.stop()));
    db.drop();
  }
}

for (let run = 0; run < runs; ++run) {
  test(`eight devices converge over two server processes, seed ${firstSeed + run}`, { timeout: 120_000 }, () => simulate(firstSeed + run));
}
