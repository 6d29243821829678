// The dashboard's data views and input rules, without a browser:
//   node --test tests/logic.test.mjs   (CTest runs it as webapp_logic, label unit)
// The TypeScript modules are bundled in memory by esbuild and imported from a data address.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { build } from 'esbuild';

async function load(entry) {
  const out = await build({ entryPoints: [entry], bundle: true, format: 'esm', write: false, logLevel: 'silent' });
  return import('data:text/javascript;base64,' + Buffer.from(out.outputFiles[0].text).toString('base64'));
}

const model = await load(new URL('../src/model.ts', import.meta.url).pathname);
const rules = await load(new URL('../src/rules.ts', import.meta.url).pathname);
const table = await load(new URL('../src/table.ts', import.meta.url).pathname);
const live = await load(new URL('../src/live.ts', import.meta.url).pathname);

const list = (id, name, updatedAt, effectiveUpdatedAt, isDeleted = false) => ({ id, name, createdAt: 1, updatedAt, effectiveUpdatedAt, isDeleted });
const field = (id, listId, order, extra = {}) => ({ id, name: id, fieldType: 'text', fieldOptions: '', alignment: 'start', listId, order, createdAt: 1, updatedAt: 1, isDeleted: false, ...extra });
const item = (id, listId, createdAt, isDeleted = false) => ({ id, listId, createdAt, updatedAt: createdAt, isDeleted });
const value = (id, itemId, fieldId, v, updatedAt = 1) => ({ id, itemId, fieldId, value: v, updatedAt });

const data = {
  lists: [list('a', 'Alpha', 50, 50), list('b', 'Beta', 10, 90), list('c', 'Gamma', 20, 20)],
  fields: [field('f2', 'a', 2), field('f1', 'a', 1, { alignment: 'end' }), field('fx', 'b', 0)],
  items: [item('i2', 'a', 20), item('i1', 'a', 10), item('i3', 'b', 5), item('i4', 'a', 30, true)],
  values: [
    value('v1', 'i1', 'f1', 'one'),
    value('v2', 'i2', 'f2', 'two'),
    value('v3', 'i4', 'f1', 'deleted row'),
    value('v4', 'i3', 'fx', 'beta'),
    value('v5', 'gone', 'f1', 'orphan'),
  ],
  stats: { lists: 3, fields: 3, items: 4, values: 5 },
  timestamp: 0,
};

test('lists come newest activity first, with what they hold', () => {
  const s = model.summarize(data);
  assert.deepEqual(s.map((x) => x.list.id), ['b', 'a', 'c']);
  assert.deepEqual(s.map((x) => [x.fields, x.items, x.values]), [[1, 1, 1], [2, 2, 2], [0, 0, 0]]);
});

test('a list table: columns by order, rows oldest first, deleted rows hidden', () => {
  const t = model.tableOf(data, 'a');
  assert.deepEqual(t.columns.map((c) => c.id), ['f1', 'f2']);
  assert.deepEqual(t.rows.map((r) => r.item.id), ['i1', 'i2']);
  assert.deepEqual(t.rows.map((r) => r.cells.map((c) => c?.value ?? null)), [['one', null], [null, 'two']]);
  assert.equal(model.tableOf(data, 'nope'), null);
});

test('alignments and field types map to what the table shows', () => {
  assert.equal(model.alignOf('end'), 'end');
  assert.equal(model.alignOf('Right'), 'end');
  assert.equal(model.alignOf('center'), 'center');
  assert.equal(model.alignOf(''), 'start');
  assert.equal(model.kindOf('Number'), 'number');
  assert.equal(model.kindOf('checkbox'), 'boolean');
  assert.equal(model.kindOf('something new'), 'text');
  assert.ok(model.truthy(' TRUE '));
  assert.ok(!model.truthy('false'));
});

test('the account rules are the server’s', () => {
  assert.equal(rules.emailProblem(' A@B.example '), null);
  assert.ok(rules.emailProblem('no-at-sign'));
  assert.ok(rules.usernameProblem('   ', true));
  assert.equal(rules.usernameProblem('   ', false), null);
  assert.ok(rules.usernameProblem('a@b', true));
  assert.ok(rules.usernameProblem('x'.repeat(65), true));
  assert.equal(rules.usernameProblem('x'.repeat(64), true), null);
  assert.ok(rules.passwordProblem('1234567'));
  assert.equal(rules.passwordProblem('12345678'), null);
  assert.ok(rules.passwordProblem('a'.repeat(73)));
  assert.ok(rules.passwordProblem('😀'.repeat(20)), '20 four-byte characters are 80 bytes');
});

// Rows of one column each, with the item id telling them apart.
const column = (fieldType) => [field('c', 'l', 0, { fieldType, name: 'C' })];
const rowsOf = (...texts) =>
  texts.map((t, i) => ({ item: item(`r${i}`, 'l', i), cells: [t === null ? undefined : value(`v${i}`, `r${i}`, 'c', t)] }));
const ids = (rows) => rows.map((r) => r.item.id);

test('sorting follows the column type, keeps ties in order, puts stray text and empty cells last', () => {
  const cases = [
    { type: 'number', texts: ['10', '9', '', '-1.5', 'n/a', '1,000', '9'], asc: ['r3', 'r1', 'r6', 'r0', 'r5', 'r4', 'r2'], desc: ['r5', 'r0', 'r1', 'r6', 'r3', 'r4', 'r2'] },
    { type: 'date', texts: ['1700000000000', '2020-01-02', null, '999999999999'], asc: ['r3', 'r1', 'r0', 'r2'], desc: ['r0', 'r1', 'r3', 'r2'] },
    { type: 'text', texts: ['banana', 'Apple', 'item 10', 'item 9', '', 'apple'], asc: ['r1', 'r5', 'r0', 'r3', 'r2', 'r4'], desc: ['r2', 'r3', 'r0', 'r1', 'r5', 'r4'] },
    { type: 'checkbox', texts: ['true', '', 'no', 'yes'], asc: ['r1', 'r2', 'r0', 'r3'], desc: ['r0', 'r3', 'r1', 'r2'] },
  ];
  for (const c of cases) {
    const rows = rowsOf(...c.texts);
    assert.deepEqual(ids(table.sortRows(rows, column(c.type), { column: 0, direction: 'ascending' })), c.asc, `${c.type} ascending`);
    assert.deepEqual(ids(table.sortRows(rows, column(c.type), { column: 0, direction: 'descending' })), c.desc, `${c.type} descending`);
  }
  const rows = rowsOf('b', 'a');
  assert.equal(table.sortRows(rows, column('text'), null), rows, 'no order: the rows as they came');
});

test('search matches any cell, ignoring case, and what a cell shows', () => {
  const rows = [
    { item: item('a', 'l', 1), cells: [value('1', 'a', 'x', 'Milk'), value('2', 'a', 'y', '2')] },
    { item: item('b', 'l', 2), cells: [undefined, value('3', 'b', 'y', 'SOY milk')] },
    { item: item('c', 'l', 3), cells: [value('4', 'c', 'x', 'Bread'), undefined] },
  ];
  assert.deepEqual(ids(table.searchRows(rows, 'MILK')), ['a', 'b']);
  assert.deepEqual(ids(table.searchRows(rows, '  ')), ['a', 'b', 'c']);
  assert.deepEqual(ids(table.searchRows(rows, 'zzz')), []);
  assert.deepEqual(ids(table.searchRows(rows, 'jan', (i, t) => (t === 'Bread' ? '1 Jan' : t))), ['c']);
});

test('CSV: RFC 4180 quoting, CRLF, a byte order mark, and a safe file name', () => {
  const columns = [field('a', 'l', 0, { name: 'Name, full' }), field('b', 'l', 1, { name: 'Note' })];
  const rows = [
    { item: item('1', 'l', 1), cells: [value('1', '1', 'a', 'Ann "A"'), value('2', '1', 'b', 'two\nlines')] },
    { item: item('2', 'l', 2), cells: [value('3', '2', 'a', 'Zoë'), undefined] },
  ];
  assert.equal(table.toCsv(columns, rows), '\uFEFF"Name, full",Note\r\n"Ann ""A""","two\nlines"\r\nZoë,\r\n');
  assert.equal(table.toCsv(columns, []), '\uFEFF"Name, full",Note\r\n');
  // What a spreadsheet would run as a formula is written as text; numbers stay numbers.
  for (const [text, numeric, want] of [
    ['=HYPERLINK("http://x")', false, `'=HYPERLINK("http://x")`],
    ['+1', false, "'+1"],
    ['-2', false, "'-2"],
    ['@SUM(A1)', false, "'@SUM(A1)"],
    ['\tx', false, "'\tx"],
    ['a=b', false, 'a=b'],
    ['-2.5', true, '-2.5'],
    ['=1+1', true, "'=1+1"],
  ]) {
    assert.equal(table.spreadsheetSafe(text, numeric), want, text);
  }
  for (const [name, want] of [
    ['Groceries', 'Groceries.csv'],
    ['../../etc/passwd', 'etc_passwd.csv'],
    ['a/b\\c:d*e?f"g<h>i|j', 'a_b_c_d_e_f_g_h_i_j.csv'],
    ['Bücher & Filme', 'Bücher _ Filme.csv'],
    ['  ...  ', 'list.csv'],
    ['CON', 'list_CON.csv'],
    ['x'.repeat(300), 'x'.repeat(100) + '.csv'],
  ]) {
    assert.equal(table.csvFileName(name), want, name);
  }
});

/** Timers that only move when the test says so. */
function fakeTimers() {
  let now = 0;
  let pending = [];
  return {
    now: () => now,
    setTimeout: (f, ms) => {
      const t = { at: now + ms, f };
      pending.push(t);
      return t;
    },
    clearTimeout: (t) => {
      pending = pending.filter((p) => p !== t);
    },
    advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = pending.filter((p) => p.at <= end).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        pending = pending.filter((p) => p !== due);
        now = due.at;
        due.f();
      }
      now = end;
    },
    pending: () => pending.length,
  };
}

test('a burst of changes refreshes at once, then once at the end of each second', () => {
  const timers = fakeTimers();
  const runs = [];
  const c = new live.Coalescer(() => runs.push(timers.now()), timers);
  c.signal();
  assert.deepEqual(runs, [0], 'the first change at once');
  for (let t = 0; t < 2500; t += 100) {
    timers.advance(100);
    c.signal();
  }
  timers.advance(2000);
  assert.deepEqual(runs, [0, 1000, 2000, 3000], 'at most one a second, the last change covered');
  timers.advance(5000);
  c.signal();
  assert.deepEqual(runs.slice(4), [9500], 'after a quiet while, at once again');
  c.signal();
  c.stop();
  timers.advance(5000);
  assert.equal(runs.length, 5, 'stopped: nothing left to run');
});

test('the stream: events signal, a refused stream is opened again later, backing off', () => {
  const timers = fakeTimers();
  const opened = [];
  const open = (url) => {
    const s = { url, readyState: 0, onopen: null, onmessage: null, onerror: null, closed: false, close() { this.closed = true; } };
    opened.push(s);
    return s;
  };
  const states = [];
  let changes = 0;
  let n = 0;
  const stop = live.followChanges(() => `/web/stream?since=${n++}`, { onChange: () => changes++, onLive: (v) => states.push(v), open, timers });
  assert.equal(opened.length, 1);
  opened[0].readyState = 1;
  opened[0].onopen();
  assert.equal(changes, 1, 'opening reads the feed once, for what happened before');
  opened[0].onmessage({});
  timers.advance(10);
  opened[0].onmessage({});
  timers.advance(live.GATHER_MS);
  assert.equal(changes, 2, 'the events of one commit, a few milliseconds apart, are one signal');
  opened[0].onmessage({});
  timers.advance(live.GATHER_MS);
  assert.equal(changes, 3);
  // A dropped connection: the EventSource reconnects by itself.
  opened[0].readyState = 0;
  opened[0].onerror();
  timers.advance(60000);
  assert.equal(opened.length, 1);
  // Refused (503): closed for good; new streams after 2 s, 4 s, ... at most a minute.
  const gaps = [];
  let at = timers.now();
  for (let i = 0; i < 7; ++i) {
    const s = opened[opened.length - 1];
    s.readyState = 2;
    s.onerror();
    const before = opened.length;
    while (opened.length === before) timers.advance(100);
    gaps.push(timers.now() - at);
    at = timers.now();
  }
  assert.deepEqual(gaps, [2000, 4000, 8000, 16000, 32000, 60000, 60000]);
  assert.equal(opened[1].url, '/web/stream?since=1', 'each new stream asks where to start');
  const last = opened[opened.length - 1];
  last.readyState = 1;
  last.onopen();
  assert.deepEqual(states, [true, false, true]);
  last.readyState = 2;
  last.onerror();
  const before = opened.length;
  timers.advance(2000);
  assert.equal(opened.length, before + 1, 'an open stream starts the back-off over');
  stop();
  assert.ok(opened[opened.length - 1].closed);
  assert.equal(timers.pending(), 0, 'stopped: no timer left');
});
