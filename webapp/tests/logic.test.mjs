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
