// The library's first sync of a large data set (50 lists, 500 fields, 10,000 items, 100,000
// values: 110,550 rows) beside the server's own time for the same reply (curl).
//   TEST_DATABASE_URL=... WGK_SERVER_PATH=build-release/wgkonni-server node bench/first_sync.mjs
import { execFileSync } from 'node:child_process';
import { MemoryStore, memoryBacking, SyncClient } from '../dist/index.js';
import { addToken, freshDatabase, startServer } from '../test/e2e/harness.mjs';

const token = 'bench-token';
const db = await freshDatabase();
const server = await startServer(db.url);
try {
  addToken(db, token);
  const t = Date.now();
  db.query(`
    INSERT INTO lists (id, name, createdat, updatedat) SELECT 'l' || l, 'List ' || l, ${t}, ${t} FROM generate_series(1, 50) l;
    INSERT INTO fields (id, name, fieldtype, fieldoptions, alignment, listid, "order", createdat, updatedat)
      SELECT 'l' || l || 'f' || f, 'Field ' || f, 'TEXT', '', 'start', 'l' || l, f, ${t}, ${t}
      FROM generate_series(1, 50) l, generate_series(1, 10) f;
    INSERT INTO items (id, listid, createdat, updatedat)
      SELECT 'l' || l || 'i' || i, 'l' || l, ${t}, ${t} FROM generate_series(1, 50) l, generate_series(1, 200) i;
    INSERT INTO item_values (id, itemid, fieldid, value, updatedat)
      SELECT 'l' || l || 'i' || i || 'f' || f, 'l' || l || 'i' || i, 'l' || l || 'f' || f, 'value ' || l || '/' || i || '/' || f, ${t}
      FROM generate_series(1, 50) l, generate_series(1, 200) i, generate_series(1, 10) f;
    ANALYZE;`);

  const curl = [];
  for (let i = 0; i < 3; ++i) {
    const out = execFileSync('curl', ['-s', '-o', '/dev/null', '-w', '%{time_total} %{size_download}', '-X', 'POST',
      '-H', `Authorization: Bearer ${token}`, '-H', 'Content-Type: application/json', '-d', '{}', server.url + '/api/sync'], { encoding: 'utf8' });
    const [seconds, bytes] = out.split(' ').map(Number);
    curl.push({ ms: seconds * 1000, bytes });
  }
  curl.sort((a, b) => a.ms - b.ms);

  global.gc?.();
  const base = process.memoryUsage();
  let peakRss = base.rss;
  let peakHeap = base.heapUsed;
  const sample = () => {
    const m = process.memoryUsage();
    peakRss = Math.max(peakRss, m.rss);
    peakHeap = Math.max(peakHeap, m.heapUsed);
  };
  const timer = setInterval(sample, 2);
  const client = await SyncClient.open({ baseUrl: server.url, token, store: new MemoryStore(memoryBacking()), deviceId: 'bench', realtime: 'off' });
  let events = 0;
  client.on('progress', () => {
    ++events;
    sample();
  });
  const started = performance.now();
  await client.sync();
  const ms = performance.now() - started;
  sample();
  clearInterval(timer);
  const rows = ['lists', 'fields', 'items', 'itemValues'].reduce((n, k) => n + client.allRows(k).length, 0);
  const mib = (b) => (b / 2 ** 20).toFixed(0) + ' MiB';
  console.log(`rows=${rows} reply=${(curl[1].bytes / 2 ** 20).toFixed(1)} MiB`);
  console.log(`server (curl, median of 3): ${curl[1].ms.toFixed(0)} ms`);
  console.log(`library first sync: ${ms.toFixed(0)} ms, ${events} progress events`);
  console.log(`memory: peak rss ${mib(peakRss)} (before ${mib(base.rss)}), peak heap ${mib(peakHeap)} (before ${mib(base.heapUsed)})`);
  await client.close();
} finally {
  await server.stop();
  db.drop();
}
