// The dashboard in headless Chromium against the real server, one scenario per auth mode:
//   node --test-reporter=spec tests/browser.mjs connected|disabled|pending|undated
// tests/browser/browser_test.cpp starts the server (and the fake identity service) and sets
// WGK_BASE_URL, WGK_CHROMIUM, WGK_SCREENSHOT_DIR. Steps run in order and share one page.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import {
  base,
  deviceGetLists,
  deviceSync,
  eventually,
  groceries,
  heading,
  navTo,
  openBrowser,
  openPage,
  readTable,
  scenario,
  seeText,
  shot,
  totp,
} from './harness.mjs';

let browser;
let page;
let problems;
let feed;
let expectedViolations = 0;

before(async () => {
  browser = await openBrowser();
  ({ page, problems, feed } = await openPage(browser));
});

after(async () => {
  await browser?.close();
});

/** The part of the list table that a device's sync should produce. */
async function checkGroceriesTable() {
  await heading(page, 'Groceries');
  const table = await readTable(page);
  assert.deepEqual(table.names, ['Item', 'Qty', 'Done']);
  assert.deepEqual(table.types, ['text', 'number', 'checkbox']);
  assert.deepEqual(
    table.rows.map((r) => r[0]),
    ['Milk', 'Bread'],
    'rows in creation order, the deleted one hidden',
  );
  assert.deepEqual(table.align, ['start', 'end', 'center'], 'each column aligned as its field says');
  assert.match(table.rows[0][2], /✓/, 'a checked box shows a check mark');
}

function noProblems() {
  const unexpected = problems.slice(expectedViolations);
  assert.deepEqual(unexpected, [], 'the browser reported no policy violation and no script error');
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/**
 * Syncs `rounds` changes as a device does and measures, for each, the time from the sync's
 * reply to the new value on screen; the page is never reloaded meanwhile.
 */
async function measureLiveChanges(token, rounds, tag) {
  await page.evaluate(() => {
    window.__sameDocument = true;
  });
  const times = [];
  for (let i = 0; i < rounds; ++i) {
    // Apart, so that each change is the first of its burst: a read of the feed just before
    // holds the next one back for up to a second.
    await new Promise((r) => setTimeout(r, 1500));
    const now = Date.now();
    const text = `${tag} ${i}`;
    const change = {
      items: [{ id: `${tag}-${i}`, listId: 'groceries', createdAt: now, updatedAt: now }],
      itemValues: [{ id: `${tag}-v-${i}`, itemId: `${tag}-${i}`, fieldId: 'g-item', value: text, updatedAt: now }],
    };
    const synced = await deviceSync(token, change);
    const replied = Date.now();
    assert.equal(synced.status, 200);
    await page.waitForFunction(
      (want) => [...document.querySelectorAll('tbody td')].some((td) => td.textContent === want),
      text,
      { polling: 'raf', timeout: 5000 },
    );
    times.push(Date.now() - replied);
  }
  assert.ok(await page.evaluate(() => window.__sameDocument === true), 'the page was not reloaded');
  console.log(`# ${tag}: sync reply to change on screen, ms: ${times.join(', ')}; median ${median(times)}`);
  for (const t of times) assert.ok(t < 1000, `a change took ${t} ms to show: ${times.join(', ')}`);
  return times;
}

/** Downloads the list's CSV export; resolves to its name and bytes. */
async function exportCsv() {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('button', { name: 'Export CSV' }).click(),
  ]);
  const path = await download.path();
  return { name: download.suggestedFilename(), bytes: readFileSync(path) };
}

if (scenario === 'disabled') {
  let token;

  test('sign-in off: the lists open at once, with a warning and without sign-out', async () => {
    await page.goto(base + '/');
    await heading(page, 'Lists');
    await seeText(page, 'Sign-in is turned off on this server');
    await seeText(page, 'No lists yet');
    assert.equal(await page.getByRole('button', { name: 'Sign out' }).count(), 0);
    const nav = page.getByRole('navigation', { name: 'Main' });
    assert.deepEqual(await nav.getByRole('link').allTextContents(), ['Lists', 'Device token', 'Info']);
    await shot(page, 'lists-empty');
  });

  test('the policy blocks a script injected into the page, and the browser reports it', async () => {
    const ran = await page.evaluate(async () => {
      const s = document.createElement('script');
      s.textContent = 'window.__injected = true';
      document.head.append(s);
      await new Promise((r) => setTimeout(r, 200));
      return window.__injected === true;
    });
    assert.equal(ran, false, 'an inline script the page did not ship must not run');
    await eventually(() => problems.some((p) => p.includes('script-src')), 'the violation report');
    expectedViolations = problems.length;
  });

  test('a token issued here lets a device sync, and its lists show up', async () => {
    await navTo(page, 'Device token');
    await heading(page, 'Device token');
    await page.getByRole('button', { name: 'Create token' }).click();
    token = await page.locator('#device-token').inputValue();
    assert.match(token, /^[A-Za-z0-9_-]{43}$/);
    assert.equal((await deviceSync(token, groceries())).status, 200);
    await navTo(page, 'Lists');
    await page.getByRole('link', { name: /Groceries/ }).click();
    await checkGroceriesTable();
  });

  test('the list shows a device’s change within a second, without reloading', async () => {
    await eventually(() => page.getByText(/^Live/).count(), 'the page follows the stream');
    await measureLiveChanges(token, 5, 'Live');
    // A burst of changes costs about one read of the feed a second, the last change included.
    const seen = feed.length;
    const started = Date.now();
    for (let i = 0; i < 15; ++i) {
      const now = Date.now();
      assert.equal((await deviceSync(token, { itemValues: [{ id: 'v-2', itemId: 'g-1', fieldId: 'g-qty', value: String(100 + i), updatedAt: now }] })).status, 200);
    }
    await page.getByRole('cell', { name: '114', exact: true }).waitFor();
    await new Promise((r) => setTimeout(r, 1500));
    const reads = feed.slice(seen).length;
    const seconds = (Date.now() - started) / 1000;
    assert.ok(reads <= Math.ceil(seconds) + 1, `${reads} reads of the feed in ${seconds.toFixed(1)} s`);
    assert.equal(await page.getByRole('cell', { name: '114', exact: true }).count(), 1);
  });

  test('sort by a column, both ways; search inside the table', async () => {
    const firstCells = async () => (await readTable(page)).rows.map((r) => r[0]);
    const header = (name) => page.getByRole('columnheader', { name: new RegExp(`^${name}`) });
    assert.deepEqual(await firstCells(), ['Milk', 'Bread', 'Live 0', 'Live 1', 'Live 2', 'Live 3', 'Live 4']);
    await header('Item').getByRole('button').click();
    assert.equal(await header('Item').getAttribute('aria-sort'), 'ascending');
    assert.deepEqual(await firstCells(), ['Bread', 'Live 0', 'Live 1', 'Live 2', 'Live 3', 'Live 4', 'Milk']);
    await header('Item').getByRole('button').click();
    assert.equal(await header('Item').getAttribute('aria-sort'), 'descending');
    assert.deepEqual(await firstCells(), ['Milk', 'Live 4', 'Live 3', 'Live 2', 'Live 1', 'Live 0', 'Bread']);
    // By number: 114 above the empty cells, which stay last both ways.
    await header('Qty').getByRole('button').click();
    assert.deepEqual((await firstCells()).slice(0, 2), ['Milk', 'Bread']);
    assert.equal(await header('Item').getAttribute('aria-sort'), 'none');
    await page.getByLabel('Search this list').fill('LIVE');
    assert.deepEqual(await firstCells(), ['Live 0', 'Live 1', 'Live 2', 'Live 3', 'Live 4']);
    await seeText(page, '5 of 7 rows');
    await page.getByLabel('Search this list').fill('nothing like it');
    await seeText(page, 'No row matches “nothing like it”.');
    await page.getByLabel('Search this list').fill('');
    await header('Item').getByRole('button').click();
    await shot(page, 'list-sorted');
  });

  test('export: the rows shown, after search and sort, as CSV with a byte order mark', async () => {
    await page.getByLabel('Search this list').fill('i');
    const { name, bytes } = await exportCsv();
    assert.equal(name, 'Groceries.csv');
    const want = '\uFEFFItem,Qty,Done\r\nLive 0,,\r\nLive 1,,\r\nLive 2,,\r\nLive 3,,\r\nLive 4,,\r\nMilk,114,true\r\n';
    assert.deepEqual(bytes, Buffer.from(want, 'utf8'));
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf]);
    await page.getByLabel('Search this list').fill('');
  });

  test("the browser's EventSource receives each change as it happens", async () => {
    const poll = await fetch(`${base}/api/notifications/poll`, { headers: { Authorization: `Bearer ${token}` } });
    const since = (await poll.json()).serverTimestamp;
    // EventSource sends no headers of its own; the token comes the way an app's web view adds it.
    const context = await browser.newContext({ extraHTTPHeaders: { Authorization: `Bearer ${token}` } });
    try {
      const sse = await context.newPage();
      await sse.goto(base + '/health');
      await sse.evaluate((from) => {
        window.__events = [];
        window.__stream = new EventSource(`/api/notifications/stream?since=${from}`);
        window.__stream.onmessage = (e) => window.__events.push({ id: e.lastEventId, data: JSON.parse(e.data) });
      }, since);
      await eventually(() => sse.evaluate(() => window.__stream.readyState === EventSource.OPEN), 'the stream opens');
      const now = Date.now();
      const live = { lists: [{ id: 'live-list', name: 'Live', createdAt: now, updatedAt: now }] };
      assert.equal((await deviceSync(token, live)).status, 200);
      await eventually(() => sse.evaluate(() => window.__events.length > 0), 'the change arrives');
      const [event] = await sse.evaluate(() => window.__events);
      assert.equal(event.data.entityId, 'live-list');
      assert.equal(event.data.deviceIdOrigin, 'browser-test-phone');
      assert.equal(event.id, String(event.data.createdAt), 'the id is a cursor to resume from');
    } finally {
      await context.close();
    }
  });

  test('a list of 100,000 values draws only the rows in view, and sorts and searches them all', async () => {
    const rows = 100000;
    const pad = (i) => String(i).padStart(6, '0');
    const body = {
      lists: [{ id: 'big', name: 'Big / list', createdAt: 0, updatedAt: 0 }],
      fields: [{ id: 'big-n', listId: 'big', name: 'N', fieldType: 'text', order: 0, createdAt: 1, updatedAt: 1 }],
      items: Array.from({ length: rows }, (_, i) => ({ id: `b${pad(i)}`, listId: 'big', createdAt: i + 1, updatedAt: 1 })),
      itemValues: Array.from({ length: rows }, (_, i) => ({ id: `bv${pad(i)}`, itemId: `b${pad(i)}`, fieldId: 'big-n', value: `Value ${pad(i)}`, updatedAt: 1 })),
    };
    assert.equal((await deviceSync(token, body)).status, 200);
    await page.goto(base + '/lists/big');
    await heading(page, 'Big / list');
    const drawn = () => page.locator('tbody tr[data-row]').count();
    await page.getByRole('cell', { name: 'Value 000000', exact: true }).waitFor({ timeout: 30000 });
    assert.ok((await drawn()) < 120, `only a window of rows is drawn, not ${await drawn()}`);
    const box = page.getByRole('region', { name: /scrollable table/ });
    // Scrolled to the middle and to the end, the rows there are drawn within a frame or two.
    for (const [fraction, low, high] of [[0.5, 49000, 51000], [1, 99999, 99999]]) {
      const started = Date.now();
      await box.evaluate((el, f) => {
        el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
      }, fraction);
      await page.waitForFunction(
        ([lo, hi]) =>
          [...document.querySelectorAll('tbody tr[data-row] td')].some((td) => {
            const n = Number(td.textContent.slice('Value '.length));
            return n >= lo && n <= hi;
          }),
        [low, high],
        { polling: 'raf', timeout: 5000 },
      );
      assert.ok(Date.now() - started < 1000, `scrolling to ${fraction} took ${Date.now() - started} ms`);
      assert.ok((await drawn()) < 120);
    }
    await shot(page, 'list-big');
    await page.getByRole('columnheader', { name: /^N/ }).getByRole('button').click();
    await page.getByRole('columnheader', { name: /^N/ }).getByRole('button').click();
    await page.getByRole('cell', { name: 'Value 099999', exact: true }).waitFor();
    // "2345" is in 02345x and in 0x2345: twenty rows, here from the highest down.
    await page.getByLabel('Search this list').fill('2345');
    await seeText(page, '20 of 100,000 rows');
    assert.deepEqual((await readTable(page)).rows.map((r) => r[0]).slice(0, 3), ['Value 092345', 'Value 082345', 'Value 072345']);
    const { name, bytes } = await exportCsv();
    assert.equal(name, 'Big _ list.csv');
    const lines = bytes.toString('utf8').split('\r\n');
    assert.equal(lines.length, 1 + 20 + 1);
    assert.deepEqual(lines.slice(0, 3), ['\uFEFFN', 'Value 092345', 'Value 082345']);
  });

  test('screens that need the identity service say so', async () => {
    for (const [path, title] of [
      ['/security', 'Two-factor authentication'],
      ['/profile', 'Profile'],
      ['/users', 'Users'],
    ]) {
      await page.goto(base + path);
      await heading(page, title);
      await seeText(page, 'sign-in is turned off on this server');
    }
    await page.goto(base + '/info');
    await heading(page, 'Server information');
    assert.equal(await page.locator('#server-version').textContent(), 'dev');
    await shot(page, 'info');
  });

  test('no policy violation on any screen', noProblems);
}

if (scenario === 'undated') {
  test('a time of 0 shows as a dash', async () => {
    // The server's fixture wrote this list with times of 0, as old devices did.
    await page.goto(base + '/');
    await page.getByRole('link', { name: /Undated/ }).waitFor();
    assert.equal(await page.locator('.list-card .list-time').first().textContent(), 'Changed —');
    await page.getByRole('link', { name: /Undated/ }).click();
    await heading(page, 'Undated');
    assert.match(await page.locator('main p.muted').first().textContent(), /changed — · created —$/);
  });

  test('no policy violation on any screen', noProblems);
}

if (scenario === 'pending') {
  test('without an identity service the page explains what to configure', async () => {
    await page.goto(base + '/');
    await heading(page, 'Sign-in is not available yet');
    await seeText(page, 'not configured yet');
    await seeText(page, 'VEYRA_URL');
    await shot(page, 'identity-pending');
    await page.goto(base + '/lists/anything');
    await heading(page, 'Sign-in is not available yet');
    await page.getByRole('button', { name: 'Try again' }).click();
    await heading(page, 'Sign-in is not available yet');
  });

  test('no policy violation on any screen', noProblems);
}

if (scenario === 'connected') {
  const admin = { email: 'admin@example.test', username: 'admin', password: 'correct horse battery' };
  let token;
  let secret;

  async function signIn(identifier, password) {
    await heading(page, 'Sign in');
    await page.getByLabel('User name or e-mail address').fill(identifier);
    await page.getByLabel('Password', { exact: true }).fill(password);
    await page.getByRole('button', { name: 'Sign in' }).click();
  }

  test('first run: setup checks its input and creates the administrator', async () => {
    await page.goto(base + '/');
    await heading(page, 'Set up Wgkonni');
    await shot(page, 'setup');
    await page.getByLabel('E-mail address').fill(admin.email);
    await page.getByLabel('User name').fill(admin.username);
    await page.getByLabel('Password', { exact: true }).fill('short');
    await page.getByLabel('Password again').fill('short');
    await page.getByRole('button', { name: 'Create account' }).click();
    await seeText(page, 'at least 8 characters');
    await page.getByLabel('Password', { exact: true }).fill(admin.password);
    await page.getByLabel('Password again').fill(admin.password);
    await page.getByRole('button', { name: 'Create account' }).click();
    await heading(page, 'Lists');
    await seeText(page, 'No lists yet');
    await shot(page, 'lists-empty');
  });

  test('keyboard: a skip link first, and the focus follows navigation', async () => {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Skip to content');
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Info' }).focus();
    await page.keyboard.press('Enter');
    await heading(page, 'Server information');
    await eventually(
      () => page.evaluate(() => document.activeElement?.tagName === 'H1'),
      'the focus on the new screen heading',
    );
    assert.equal(await page.locator('#server-version').textContent(), process.env.WGK_APP_VERSION);
    await shot(page, 'info');
  });

  test('device token: issued once, copied, and accepted by the data routes', async () => {
    await navTo(page, 'Device token');
    await heading(page, 'Device token');
    await seeText(page, 'No token yet');
    await page.getByRole('button', { name: 'Create token' }).click();
    token = await page.locator('#device-token').inputValue();
    assert.match(token, /^[A-Za-z0-9_-]{43}$/);
    await seeText(page, 'only time the token is shown');
    await page.getByRole('button', { name: 'Copy token' }).click();
    await seeText(page, 'Copied to the clipboard.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);
    await shot(page, 'token');
    assert.equal((await deviceGetLists(token)).status, 200);
  });

  test('a list a device synced shows up by itself, newest first, with its stats', async () => {
    assert.equal((await deviceSync(token, groceries())).status, 200);
    await navTo(page, 'Lists');
    await heading(page, 'Lists');
    await page.getByRole('link', { name: /Groceries/ }).waitFor(); // by the feed's own refresh
    const names = await page.locator('.list-card .list-name').allTextContents();
    assert.deepEqual(names, ['Groceries', 'Books to read'], 'ordered by latest activity');
    await seeText(page, '3 columns · 2 rows · 4 values');
    await shot(page, 'lists');
  });

  test('one list as a table; a change appears live, 304 while nothing changed', async () => {
    await page.getByRole('link', { name: /Groceries/ }).click();
    await checkGroceriesTable();
    await shot(page, 'list-table');
    await eventually(() => page.getByText(/^Live/).count(), 'the page follows the session stream');
    // The stream's opening revalidates the feed, which had not changed.
    assert.ok(feed.some((r) => r.status === 304), 'a 304 revalidation');
    const now = Date.now();
    const change = {
      lastSyncTimestamp: 0,
      items: [{ id: 'g-4', listId: 'groceries', createdAt: now, updatedAt: now }],
      itemValues: [
        { id: 'v-6', itemId: 'g-4', fieldId: 'g-item', value: 'Eggs', updatedAt: now },
        { id: 'v-2', itemId: 'g-1', fieldId: 'g-qty', value: '3', updatedAt: now },
      ],
    };
    // The feed was read a moment ago; the next read may come up to a second after that one.
    await new Promise((r) => setTimeout(r, 1500));
    const changedAt = Date.now();
    assert.equal((await deviceSync(token, change)).status, 200);
    const replied = Date.now();
    await page.getByRole('cell', { name: 'Eggs' }).waitFor();
    assert.ok(Date.now() - replied < 1000, `the change took ${Date.now() - replied} ms to show`);
    assert.ok(feed.some((r) => r.status === 200 && r.at >= changedAt), 'a full reply after the change');
    assert.deepEqual((await readTable(page)).rows.map((r) => r[1]), ['3', 'empty', 'empty']);
  });

  test('regenerating asks first; then the old token is refused and the new one works', async () => {
    await navTo(page, 'Device token');
    await seeText(page, 'A token is active');
    await page.getByRole('button', { name: 'Regenerate token' }).click();
    const dialog = page.getByRole('dialog', { name: 'Regenerate the device token?' });
    await dialog.waitFor();
    await shot(page, 'token-confirm');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.equal((await deviceGetLists(token)).status, 200, 'cancelling changes nothing');
    await page.getByRole('button', { name: 'Regenerate token' }).click();
    await dialog.getByRole('button', { name: 'Regenerate' }).click();
    const fresh = await page.locator('#device-token').inputValue();
    assert.notEqual(fresh, token);
    const old = await deviceGetLists(token);
    assert.equal(old.status, 401);
    assert.equal(old.body.message, 'Invalid API token');
    assert.equal((await deviceGetLists(fresh)).status, 200);
    token = fresh;
    await page.getByRole('button', { name: 'Done, hide the token' }).click();
    assert.equal(await page.locator('#device-token').count(), 0);
  });

  test('two-factor: set up from a QR code drawn in the page, confirmed with a code', async () => {
    await navTo(page, 'Two-factor');
    await heading(page, 'Two-factor authentication');
    await seeText(page, 'Two-factor authentication is off');
    await page.getByRole('button', { name: 'Set up two-factor authentication' }).click();
    const qr = page.getByRole('img', { name: /QR code/ });
    await qr.waitFor();
    assert.ok((await qr.locator('path').getAttribute('d')).length > 500, 'the QR code has modules');
    secret = await page.locator('#totp-secret').getAttribute('data-secret');
    assert.match(secret, /^[A-Z2-7]{16,}$/);
    await shot(page, 'two-factor-setup');
    await page.getByLabel('Authenticator code').fill(totp(secret) === '000000' ? '111111' : '000000');
    await page.getByRole('button', { name: 'Turn on' }).click();
    await seeText(page, 'Invalid authenticator code.');
    await page.getByLabel('Authenticator code').fill(totp(secret));
    await page.getByRole('button', { name: 'Turn on' }).click();
    await seeText(page, 'Two-factor authentication is on.');
    await shot(page, 'two-factor-on');
  });

  test('sign out, then sign in with the two-factor step', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await heading(page, 'Sign in');
    await shot(page, 'login');
    await signIn(admin.email, 'wrong password');
    await seeText(page, 'Invalid username or password.');
    await signIn(admin.email, admin.password);
    await heading(page, 'Two-factor authentication');
    await shot(page, 'login-code');
    await page.getByLabel('Authenticator code').fill(totp(secret) === '000000' ? '111111' : '000000');
    await page.getByRole('button', { name: 'Verify' }).click();
    await seeText(page, 'That code was not accepted');
    await page.getByLabel('Authenticator code').fill(totp(secret));
    await page.getByRole('button', { name: 'Verify' }).click();
    await heading(page, 'Lists');
  });

  test('user management: add, change the role, delete after confirming', async () => {
    await navTo(page, 'Users');
    await heading(page, 'Users');
    await page.locator('tr[data-user="admin"]').waitFor();
    const add = async (username, role) => {
      await page.getByLabel('User name').fill(username);
      await page.getByLabel('E-mail address').fill(`${username}@example.test`);
      await page.getByLabel('Initial password').fill(`${username}-password`);
      await page.getByLabel('Role', { exact: true }).selectOption(role);
      await page.getByRole('button', { name: 'Add person' }).click();
      await seeText(page, `${username} was added.`);
    };
    await add('bob', 'user');
    await add('carol', 'user');
    await page.getByLabel('Role of bob').selectOption('admin');
    await seeText(page, 'bob is now administrator.');
    await page.getByLabel('Role of bob').selectOption('user');
    await seeText(page, 'bob is now member.');
    await page.getByRole('button', { name: 'Delete carol' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete carol?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await seeText(page, 'carol was deleted.');
    await page.locator('tr[data-user="carol"]').waitFor({ state: 'detached' });
    await shot(page, 'users');
    const listed = await page.evaluate(() => fetch('/api/auth/users').then((r) => r.json()));
    assert.deepEqual(
      listed.map((u) => `${u.username}:${u.role}`),
      ['admin:superadmin', 'bob:user'],
    );
  });

  test('profile: an administrator changes their user name', async () => {
    await navTo(page, 'Profile');
    await heading(page, 'Profile');
    await page.getByLabel('User name').fill('chief');
    await page.getByRole('button', { name: 'Save profile' }).click();
    await seeText(page, 'Your profile was saved.');
    await eventually(async () => (await page.locator('.who-name').textContent()) === 'chief', 'the new name in the header');
    await shot(page, 'profile');
  });

  test('a plain user sees the lists but is refused user management', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await signIn('bob', 'bob-password');
    await heading(page, 'Lists');
    await page.getByRole('link', { name: /Groceries/ }).waitFor();
    const nav = page.getByRole('navigation', { name: 'Main' });
    assert.equal(await nav.getByRole('link', { name: 'Users' }).count(), 0);
    await page.goto(base + '/users');
    await heading(page, 'Users');
    await seeText(page, 'Only administrators can manage users.');
    const refused = await page.evaluate(() =>
      fetch('/api/auth/users').then(async (r) => ({ status: r.status, body: await r.json() })),
    );
    assert.equal(refused.status, 403);
    assert.equal(refused.body.message, 'administrator access required');
    await shot(page, 'users-refused');
    await navTo(page, 'Profile');
    await seeText(page, 'Only administrators can change their own sign-in details');
  });

  test('no policy violation on any screen', noProblems);
}
