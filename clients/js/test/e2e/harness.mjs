// The real server for the library's end-to-end tests: a fresh database on TEST_DATABASE_URL and
// server processes of WGK_SERVER_PATH on free loopback ports.
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:net';

export function psql(url, sql) {
  return execFileSync('psql', [url, '-XAtq', '-v', 'ON_ERROR_STOP=1', '-c', sql], { encoding: 'utf8' }).trim();
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function freshDatabase() {
  const admin = process.env.TEST_DATABASE_URL;
  if (!admin) throw new Error('TEST_DATABASE_URL is not set: start a PostgreSQL (scripts/pg-cluster.sh) and point it there');
  const name = `wgk_js_${process.pid}_${Math.floor(Math.random() * 1e9)}`;
  psql(admin, `CREATE DATABASE ${name}`);
  const url = new URL(admin);
  url.pathname = '/' + name;
  return {
    url: url.toString(),
    query: (sql) => psql(url.toString(), sql),
    drop: () => psql(admin, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`),
  };
}

/** Starts the server on a free port; resolves once it listens. */
export async function startServer(databaseUrl, env = {}) {
  const binary = process.env.WGK_SERVER_PATH;
  if (!binary) throw new Error('WGK_SERVER_PATH names no server binary (CTest sets it)');
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const child = spawn(binary, [], {
      // SHUTDOWN_DRAIN_MS=0: stop() ends the server at once, as the C++ end-to-end tests do.
      env: { PATH: process.env.PATH, ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '', UBSAN_OPTIONS: process.env.UBSAN_OPTIONS ?? '', DATABASE_URL: databaseUrl, PORT: String(port), SHUTDOWN_DRAIN_MS: '0', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    const ready = await new Promise((resolve) => {
      const timer = setTimeout(() => resolve(false), 60_000);
      const look = (chunk) => {
        output += chunk;
        if (output.includes('listening on')) {
          clearTimeout(timer);
          resolve(true);
        }
      };
      child.stdout.on('data', look);
      child.stderr.on('data', look);
      const failed = (e) => {
        if (e instanceof Error) output += e.message;
        clearTimeout(timer);
        resolve(false);
      };
      child.once('exit', failed);
      child.once('error', failed);
    });
    if (ready) {
      return {
        url: `http://127.0.0.1:${port}`,
        stop: () =>
          new Promise((resolve) => {
            if (child.exitCode !== null) return resolve();
            child.once('exit', resolve);
            child.kill('SIGTERM');
          }),
      };
    }
    child.kill('SIGKILL');
    if (!output.includes('listen') || attempt === 5) throw new Error('server did not start:\n' + output);
  }
}

/** Stores a device token for user 1 straight in the database, as the C++ end-to-end tests do. */
export function addToken(db, token) {
  db.query(`INSERT INTO api_tokens (user_id, token_hash) VALUES (1, encode(sha256('${token}'::bytea), 'hex')) ON CONFLICT DO NOTHING`);
}

/** The rows a first sync returns, per kind, by id. */
export async function serverRows(baseUrl, token) {
  const res = await fetch(baseUrl + '/api/sync', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'X-Device-Id': 'checker' },
    body: '{}',
  });
  if (!res.ok) throw new Error('first sync: ' + res.status);
  return res.json();
}

export async function waitFor(predicate, what, timeoutMs = 20_000) {
  const started = Date.now();
  while (!(await predicate())) {
    if (Date.now() - started > timeoutMs) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export async function hasDigestRoutes(baseUrl, token) {
  const res = await fetch(baseUrl + '/api/digests', {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: '{"listIds":["probe"]}',
  });
  await res.arrayBuffer();
  return res.status === 200 && (res.headers.get('content-type') ?? '').includes('json');
}
