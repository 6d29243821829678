import assert from 'node:assert/strict';
import { test } from 'node:test';
import { canonicalJson, compareUtf8, digestText, listDigest, sha256Hex } from '../dist/index.js';

test('canonical JSON sorts members, drops white space and escapes as JSON.stringify does', () => {
  const cases = [
    { value: { b: 1, a: [true, null, { d: 'x', c: -2 }] }, want: '{"a":[true,null,{"c":-2,"d":"x"}],"b":1}' },
    { value: { 'é': 1, Z: 2, a: 3, 10: 4, 9: 5 }, want: '{"10":4,"9":5,"Z":2,"a":3,"é":1}' },
    { value: 'tab\tquote"back\\\u0001\u2028ü', want: '"tab\\tquote\\"back\\\\\\u0001\u2028ü"' },
    { value: { empty: '', zero: 0, no: false }, want: '{"empty":"","no":false,"zero":0}' },
    { value: 1767225600000, want: '1767225600000' },
  ];
  for (const c of cases) assert.equal(canonicalJson(c.value), c.want);
  assert.throws(() => canonicalJson({ n: 1.5 }), /integers only/);
});

test('ids compare as UTF-8 bytes, not UTF-16 code units', () => {
  // U+FF41 is one UTF-16 unit above the surrogate of U+1F600, but its UTF-8 bytes sort first.
  const ids = ['v😀', 'vａ', 'vé', 'Z', 'a', 'v'];
  assert.deepEqual([...ids].sort(compareUtf8), ['Z', 'a', 'v', 'vé', 'vａ', 'v😀']);
});

// The text and hash were written out by hand and hashed with sha256sum.
const fixture = [
  { kind: 'value', row: { id: 'v😀', itemId: 'Z', fieldId: 'f', value: 'x', updatedAt: 8 } },
  { kind: 'item', row: { id: 'a', listId: 'L', createdAt: 1, updatedAt: 1, isDeleted: false } },
  { kind: 'value', row: { id: 'vａ', itemId: 'a', fieldId: 'f', value: '', updatedAt: 7 } },
  {
    kind: 'field',
    row: { id: 'f', name: 'What', fieldType: 'TEXT', fieldOptions: '', alignment: 'start', listId: 'L', order: -3, createdAt: 1, updatedAt: 5, isDeleted: true },
  },
  { kind: 'value', row: { id: 'vé', itemId: 'a', fieldId: 'f', value: 'line\nnext', updatedAt: 7 } },
  { kind: 'list', row: { id: 'L', name: 'Grü\u0001"n\\', createdAt: 1, updatedAt: 2, isDeleted: false } },
  { kind: 'item', row: { id: 'Z', listId: 'L', createdAt: 1, updatedAt: 1, isDeleted: false } },
];
const fixtureText =
  'list\t{"createdAt":1,"id":"L","isDeleted":false,"name":"Grü\\u0001\\"n\\\\","updatedAt":2}\n' +
  'field\t{"alignment":"start","createdAt":1,"fieldOptions":"","fieldType":"TEXT","id":"f","isDeleted":true,"listId":"L","name":"What","order":-3,"updatedAt":5}\n' +
  'item\t{"createdAt":1,"id":"Z","isDeleted":false,"listId":"L","updatedAt":1}\n' +
  'item\t{"createdAt":1,"id":"a","isDeleted":false,"listId":"L","updatedAt":1}\n' +
  'value\t{"fieldId":"f","id":"vé","itemId":"a","updatedAt":7,"value":"line\\nnext"}\n' +
  'value\t{"fieldId":"f","id":"vａ","itemId":"a","updatedAt":7,"value":""}\n' +
  'value\t{"fieldId":"f","id":"v😀","itemId":"Z","updatedAt":8,"value":"x"}\n';

test('a list digest orders lines by kind then id, and hashes their UTF-8 bytes', async () => {
  assert.equal(digestText(fixture), fixtureText);
  assert.deepEqual(await listDigest(fixture), {
    rows: 7,
    digest: 'e2e9b43e4fed41a39a5613743c63fd36631aec512d861a3d290a467c9c030366',
  });
  assert.equal(await sha256Hex(''), 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
});

test('any change to a row, a member added included, changes the digest', async () => {
  const base = (await listDigest(fixture)).digest;
  const variants = [
    fixture.slice(1),
    fixture.map((r, i) => (i === 0 ? { ...r, row: { ...r.row, value: 'y' } } : r)),
    fixture.map((r, i) => (i === 1 ? { ...r, row: { ...r.row, isDeleted: true } } : r)),
    fixture.map((r, i) => (i === 1 ? { ...r, row: { ...r.row, extra: '' } } : r)),
    fixture.map((r, i) => (i === 2 ? { ...r, kind: 'item' } : r)),
  ];
  for (const rows of variants) assert.notEqual((await listDigest(rows)).digest, base);
});
