// src/types.ts against the server's OpenAPI document, and the check itself on small cases:
//   node --test tests/types.test.mjs   (CTest runs it as webapp_types, label unit)
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { checkTypes } from '../scripts/check-types.mjs';

const typesSource = readFileSync(new URL('../src/types.ts', import.meta.url), 'utf8');
const document = JSON.parse(readFileSync(new URL('../../src/app/openapi.json', import.meta.url), 'utf8'));

test('src/types.ts matches the schemas of src/app/openapi.json', () => {
  const problems = checkTypes(typesSource, document);
  assert.deepEqual(problems, [], 'src/types.ts differs from src/app/openapi.json:\n' + problems.join('\n'));
});

test('a drifted property of the real types is named by schema and property', () => {
  const drifted = typesSource.replace('  order: number;', '  order: string;');
  assert.notEqual(drifted, typesSource);
  assert.deepEqual(checkTypes(drifted, document), [
    'schema Field, property order (types.ts Field.order): string in types.ts, integer in the document',
  ]);
});

const ref = (name) => ({ $ref: `#/components/schemas/${name}` });
const small = {
  components: {
    schemas: {
      Stamp: { type: 'integer' },
      Row: {
        type: 'object',
        properties: { id: { type: 'string' }, at: ref('Stamp'), note: { type: 'string' } },
        required: ['id', 'at'],
      },
      Page: {
        type: 'object',
        properties: {
          rows: { type: 'array', items: ref('Row') },
          owner: { oneOf: [ref('Row'), { type: 'null' }] },
          kind: { enum: ['a', 'b'] },
          ok: { const: true },
          meta: { type: 'object', properties: { total: { type: 'integer' } }, required: ['total'] },
        },
        required: ['rows', 'owner', 'kind', 'ok', 'meta'],
      },
    },
  },
};
const row = `/** @schema Row */
export interface Row { id: string; at: number; note?: string }`;

test('the check reports each kind of difference', () => {
  const cases = [
    { name: 'agreeing types', source: row, want: [] },
    {
      name: 'an alias, a nested interface and a literal',
      source: `${row}
type Kind = 'a' | 'b';
/** @schema Page */
export interface Page { rows: Row[]; owner: Row | null; kind: Kind; ok: true; meta: { total: number } }`,
      want: [],
    },
    {
      name: 'wrong primitive',
      source: '/** @schema Row */ export interface Row { id: number; at: number; note?: string }',
      want: ['schema Row, property id (types.ts Row.id): number in types.ts, string in the document'],
    },
    {
      name: 'missing and extra properties',
      source: '/** @schema Row */ export interface Row { id: string; note?: string; extra: boolean }',
      want: [
        'schema Row, property extra (types.ts Row.extra): declared in types.ts, not in the document',
        'schema Row, property at (types.ts Row): in the document, missing from types.ts',
      ],
    },
    {
      name: 'optional and required swapped',
      source: '/** @schema Row */ export interface Row { id?: string; at: number; note: string }',
      want: [
        'schema Row, property id (types.ts Row.id): optional in types.ts, required in the document',
        'schema Row, property note (types.ts Row.note): required in types.ts, optional in the document',
      ],
    },
    {
      name: 'a partial interface still checks what it declares',
      source: '/** @schema Row @partial */ export interface Row { at: string }',
      want: ['schema Row, property at (types.ts Row.at): string in types.ts, integer in the document'],
    },
    {
      name: 'differences inside arrays, nullable references, enums and inline objects',
      source: `/** @schema Page */
export interface Page {
  rows: { id: string; at: string; note?: string }[];
  owner: { id: string; at: number; note?: string };
  kind: 'a' | 'c';
  ok: false;
  meta: { total: number; more: number };
}`,
      want: [
        'schema Row, property at (types.ts Page.rows[].at): string in types.ts, integer in the document',
        'schema Page, property owner (types.ts Page.owner): null in the document, not in types.ts',
        'schema Page, property kind (types.ts Page.kind): "a" | "c" in types.ts, one of ["a","b"] in the document',
        'schema Page, property ok (types.ts Page.ok): false in types.ts, the constant true in the document',
        'schema Page.meta, property more (types.ts Page.meta.more): declared in types.ts, not in the document',
      ],
    },
    {
      name: 'an interface without a schema, or naming one that is not there',
      source: 'export interface Loose { id: string }\n/** @schema Gone */ export interface Gone { id: string }',
      want: [
        'types.ts Loose: no @schema tag naming the schema it mirrors',
        'types.ts Gone: the document has no schema Gone',
      ],
    },
  ];
  for (const c of cases) {
    assert.deepEqual(checkTypes(c.source, small), c.want, c.name);
  }
});
