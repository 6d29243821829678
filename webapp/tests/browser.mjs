// The dashboard in headless Chromium against the real server, one scenario per auth mode:
//   node --test-reporter=spec tests/browser.mjs connected|disabled|pending
// tests/browser/browser_test.cpp starts the server (and the fake identity service) and sets
// WGK_BASE_URL, WGK_CHROMIUM, WGK_SCREENSHOT_DIR. Steps run in order and share one page.
import assert from 'node:assert/strict';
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

  test('one list as a table; a change appears after revalidation, 304 while nothing changed', async () => {
    await page.getByRole('link', { name: /Groceries/ }).click();
    await checkGroceriesTable();
    await shot(page, 'list-table');
    const seen = feed.length;
    await eventually(() => feed.slice(seen).some((r) => r.status === 304), 'a 304 revalidation', 12000);
    const now = Date.now();
    const change = {
      lastSyncTimestamp: 0,
      items: [{ id: 'g-4', listId: 'groceries', createdAt: now, updatedAt: now }],
      itemValues: [
        { id: 'v-6', itemId: 'g-4', fieldId: 'g-item', value: 'Eggs', updatedAt: now },
        { id: 'v-2', itemId: 'g-1', fieldId: 'g-qty', value: '3', updatedAt: now },
      ],
    };
    const changedAt = Date.now();
    assert.equal((await deviceSync(token, change)).status, 200);
    await page.getByRole('cell', { name: 'Eggs' }).waitFor();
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
