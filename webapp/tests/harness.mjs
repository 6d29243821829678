// Shared pieces of the browser scenarios: the browser, a page that reports every policy
// violation and script error, screenshots at two widths, TOTP codes, a device that syncs.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const base = process.env.WGK_BASE_URL ?? 'http://127.0.0.1:8080';
export const scenario = process.argv[2] ?? 'connected';
const shotDir = process.env.WGK_SCREENSHOT_DIR ?? 'screenshots';
export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

/** Debian's chromium, headless, without its calls home (the machine has no network). */
export async function openBrowser() {
  return chromium.launch({
    executablePath: process.env.WGK_CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--disable-dev-shm-usage',
    ],
  });
}

/**
 * A page whose policy violations (the browser's securitypolicyviolation events and console
 * reports) and uncaught script errors are collected in `problems`, and whose /web/data replies
 * are listed in `feed` ({status, at}).
 */
export async function openPage(browser) {
  const context = await browser.newContext({ viewport: DESKTOP });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  const problems = [];
  const feed = [];
  await context.exposeFunction('__wgkViolation', (text) => problems.push(`policy violation: ${text}`));
  await context.addInitScript(() => {
    document.addEventListener(
      'securitypolicyviolation',
      (e) =>
        window.__wgkViolation(
          `${e.violatedDirective} blocked ${e.blockedURI || 'inline code'} on ${location.pathname}`,
        ),
      true,
    );
  });
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  page.on('console', (m) => {
    if (/content.security.policy/i.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
  page.on('response', (r) => {
    if (new URL(r.url()).pathname === '/web/data') feed.push({ status: r.status(), at: Date.now() });
  });
  return { context, page, problems, feed };
}

/** The page at desktop and at phone width, full length, into the screenshot folder. */
export async function shot(page, name) {
  mkdirSync(shotDir, { recursive: true });
  const size = page.viewportSize() ?? DESKTOP;
  await page.screenshot({ path: join(shotDir, `${scenario}-${name}-desktop.png`), fullPage: true });
  await page.setViewportSize(PHONE);
  // At phone width nothing may stick out sideways: wide tables scroll inside their own box.
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - innerWidth);
  await page.screenshot({ path: join(shotDir, `${scenario}-${name}-phone.png`), fullPage: true });
  await page.setViewportSize(size);
  assert.ok(overflow <= 0, `${name}: the page is ${overflow}px wider than a phone`);
}

/** Waits until check() returns a truthy value; fails with `what` after the timeout. */
export async function eventually(check, what, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) assert.fail(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The screen's main heading, once it shows `name`. */
export async function heading(page, name) {
  const h = page.getByRole('heading', { level: 1, name, exact: true });
  await h.waitFor();
  return h;
}

/** A visible text somewhere on the page. */
export async function seeText(page, text) {
  await page.getByText(text, { exact: false }).first().waitFor();
}

export async function navTo(page, label) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: label, exact: true }).click();
}

/** The RFC 6238 code of a base32 secret (SHA-1, 6 digits, 30 s). */
export function totp(secret, at = Date.now()) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of secret.replace(/[\s=]/g, '').toUpperCase()) {
    bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  }
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const mac = createHmac('sha1', Buffer.from(bytes)).update(counter).digest();
  const o = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, '0');
}

/** A device: sends the sync body with the token, as an app would. */
export async function deviceSync(token, body) {
  const res = await fetch(`${base}/api/sync`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json', 'X-Device-Id': 'browser-test-phone' },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: await res.json() };
}

export async function deviceGetLists(token) {
  const res = await fetch(`${base}/api/lists`, { headers: { Authorization: `Bearer ${token}` } });
  return { status: res.status, body: await res.json() };
}

/** A small list of groceries as a device first syncs it: three typed columns, one deleted row. */
export function groceries(now = Date.now()) {
  const t = now - 60000;
  const f = (id, name, fieldType, alignment, order) => ({ id, listId: 'groceries', name, fieldType, alignment, order, createdAt: t, updatedAt: t });
  const item = (id, offset, isDeleted = false) => ({ id, listId: 'groceries', createdAt: t + offset, updatedAt: t, isDeleted });
  const v = (id, itemId, fieldId, value) => ({ id, itemId, fieldId, value, updatedAt: t });
  return {
    lastSyncTimestamp: 0,
    lists: [
      { id: 'groceries', name: 'Groceries', createdAt: t, updatedAt: t },
      { id: 'books', name: 'Books to read', createdAt: t - 3600000, updatedAt: t - 3600000 },
    ],
    fields: [f('g-item', 'Item', 'text', 'start', 0), f('g-qty', 'Qty', 'number', 'end', 1), f('g-done', 'Done', 'checkbox', 'center', 2)],
    items: [item('g-1', 1), item('g-2', 2), item('g-3', 3, true)],
    itemValues: [
      v('v-1', 'g-1', 'g-item', 'Milk'),
      v('v-2', 'g-1', 'g-qty', '2'),
      v('v-3', 'g-1', 'g-done', 'true'),
      v('v-4', 'g-2', 'g-item', 'Bread'),
      v('v-5', 'g-3', 'g-item', 'Gone'),
    ],
  };
}

/** The column names, column types and cell texts of the list table on the page. */
export async function readTable(page) {
  return page.evaluate(() => ({
    names: [...document.querySelectorAll('thead .col-name')].map((e) => e.textContent),
    types: [...document.querySelectorAll('thead .col-type')].map((e) => e.textContent),
    rows: [...document.querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)),
    align: [...document.querySelectorAll('tbody tr:first-child td')].map((td) => getComputedStyle(td).textAlign),
  }));
}
