import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dropOrphans, mergeRows, rowKey, takesIncoming } from '../dist/index.js';

const item = (updatedAt, extra = {}) => ({ id: 'i', listId: 'L', createdAt: 1, updatedAt, isDeleted: false, ...extra });

function view(initial = []) {
  const rows = { lists: new Map(), fields: new Map(), items: new Map(), itemValues: new Map() };
  for (const { kind, row } of initial) rows[kind].set(row.id, row);
  return { rows, get: (k, id) => rows[k].get(id), set: (k, r) => rows[k].set(r.id, r) };
}

test('which row a reply leaves in the copy', () => {
  const cases = [
    { name: 'nothing held', held: undefined, incoming: item(5), want: 'incoming' },
    { name: 'newer incoming', held: item(5), incoming: item(6), want: 'incoming' },
    { name: 'older incoming', held: item(6), incoming: item(5), want: 'held' },
    { name: 'equal updatedAt: the incoming row, as the server does', held: item(5), incoming: item(5, { isDeleted: true }), want: 'incoming' },
    { name: 'a deletion that is newer', held: item(5), incoming: item(9, { isDeleted: true }), want: 'incoming' },
    { name: 'a deletion that is older', held: item(9), incoming: item(5, { isDeleted: true }), want: 'held' },
    // The server clamped this device's future time: its word stands although it is older.
    { name: 'our upload, its time clamped', held: item(9), incoming: item(5), uploaded: true, want: 'incoming' },
    { name: 'changed again since the upload, newer locally', held: item(9), incoming: item(5), uploaded: true, changedSince: true, want: 'held' },
    { name: 'changed again since, incoming newer', held: item(5), incoming: item(9), changedSince: true, want: 'incoming' },
    { name: 'changed again since, equal times', held: item(5, { isDeleted: true }), incoming: item(5), changedSince: true, want: 'incoming' },
  ];
  for (const c of cases) {
    const got = takesIncoming(c.incoming, c.held, c.uploaded ?? false, c.changedSince ?? false);
    assert.equal(got ? 'incoming' : 'held', c.want, c.name);
  }
});

test('an upload that lost is reported with the stored winner, which the copy takes', () => {
  const sent = { id: 'L', name: 'mine', createdAt: 10, updatedAt: 10, isDeleted: false };
  const stored = { id: 'L', name: 'theirs', createdAt: 10, updatedAt: 20, isDeleted: false };
  const clamped = { id: 'M', name: 'same', createdAt: 3, updatedAt: 3, isDeleted: false };
  const v = view([{ kind: 'lists', row: sent }, { kind: 'lists', row: { ...clamped, createdAt: 8, updatedAt: 8 } }]);
  const uploaded = new Map([
    [rowKey('lists', 'L'), sent],
    [rowKey('lists', 'M'), { ...clamped, createdAt: 8, updatedAt: 8 }],
  ]);
  const { put, lost } = mergeRows(v, [{ kind: 'lists', row: stored }, { kind: 'lists', row: clamped }], uploaded, new Set());
  assert.deepEqual(lost, [{ kind: 'lists', sent, stored, reason: 'overwritten' }], 'a clamped time alone is no loss');
  assert.equal(put.length, 2);
  assert.deepEqual(v.rows.lists.get('L'), stored);
  assert.deepEqual(v.rows.lists.get('M'), clamped);
});

test('a value that belongs to another item on the server comes back as the stored one', () => {
  const sent = { id: 'v', itemId: 'mine', fieldId: 'f', value: 'x', updatedAt: 50 };
  const stored = { id: 'v', itemId: 'other', fieldId: 'f', value: 'y', updatedAt: 10 };
  const v = view([{ kind: 'itemValues', row: sent }]);
  const { lost } = mergeRows(v, [{ kind: 'itemValues', row: stored }], new Map([[rowKey('itemValues', 'v'), sent]]), new Set());
  assert.equal(lost.length, 1);
  assert.deepEqual(v.rows.itemValues.get('v'), stored);
});

test('orphaned values leave the copy and are reported, unless changed again since', () => {
  const a = { id: 'a', itemId: 'i', fieldId: 'gone', value: 'x', updatedAt: 5 };
  const b = { id: 'b', itemId: 'i', fieldId: 'gone', value: 'y', updatedAt: 5 };
  const v = view([{ kind: 'itemValues', row: a }, { kind: 'itemValues', row: b }]);
  const uploaded = new Map([[rowKey('itemValues', 'a'), a], [rowKey('itemValues', 'b'), b]]);
  const orphans = [
    { id: 'a', itemId: 'i', fieldId: 'gone', reason: 'missingField' },
    { id: 'b', itemId: 'i', fieldId: 'gone', reason: 'missingField' },
  ];
  const { remove, lost } = dropOrphans(v, orphans, uploaded, new Set([rowKey('itemValues', 'b')]));
  assert.deepEqual(remove, [{ kind: 'itemValues', id: 'a' }]);
  assert.deepEqual(lost.map((l) => [l.sent.id, l.reason]), [['a', 'missingField'], ['b', 'missingField']]);
});
