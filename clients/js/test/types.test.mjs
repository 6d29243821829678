// src/types.ts against the server's API document, by the dashboard's checker.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { checkTypes } from '../../../webapp/scripts/check-types.mjs';

const source = readFileSync(new URL('../src/types.ts', import.meta.url), 'utf8');
const document = JSON.parse(readFileSync(new URL('../../../src/app/openapi.json', import.meta.url), 'utf8'));

test('src/types.ts matches the schemas of src/app/openapi.json', () => {
  const problems = checkTypes(source, document);
  assert.deepEqual(problems, [], problems.join('\n'));
});

test('a drifted member is caught', () => {
  const drifted = source.replace('  serverTimestamp: number;\n}\n\n/** @schema NotificationEvent', '  serverTimestamp: string;\n}\n\n/** @schema NotificationEvent');
  assert.notEqual(drifted, source);
  assert.equal(checkTypes(drifted, document).length, 1);
});
