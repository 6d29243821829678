import assert from 'node:assert/strict';
import { test } from 'node:test';
import { SseParser } from '../dist/index.js';

const stream =
  'retry: 2000\r\n\r\n' +
  ': keep-alive\n\n' +
  'id: 100\ndata: {"id":"a"}\n\n' +
  'id: 101:b\r\ndata:{"id":"b"}\r\n\r\n' +
  'data: line one\rdata: line two\r\rdata\n\n' +
  'event: other\ndata: x\nid: 102\n\n' +
  ': comment only, no event\n\n' +
  'id\n\ndata:  two spaces\n\n' +
  'data: no end yet';
const want = [
  { event: 'message', data: '{"id":"a"}', id: '100' },
  { event: 'message', data: '{"id":"b"}', id: '101:b' },
  { event: 'message', data: 'line one\nline two', id: '101:b' },
  { event: 'message', data: '', id: '101:b' },
  { event: 'other', data: 'x', id: '102' },
  { event: 'message', data: ' two spaces', id: '' },
];

function run(chunks, bytes) {
  const parser = new SseParser();
  const out = [];
  const enc = new TextEncoder();
  for (const c of chunks) out.push(...(bytes ? parser.feedBytes(enc.encode(c)) : parser.feed(c)));
  return { out, parser };
}

test('the whole stream at once, and split at every position', () => {
  const whole = run([stream], false);
  assert.deepEqual(whole.out, want);
  assert.equal(whole.parser.retryMs, 2000);
  assert.equal(whole.parser.lastEventId, '');
  for (let i = 0; i <= stream.length; ++i) {
    assert.deepEqual(run([stream.slice(0, i), stream.slice(i)], false).out, want, `split at ${i}`);
  }
});

test('random chunkings of text and of UTF-8 bytes, a CRLF or a multi-byte character split included', () => {
  const text = 'id: 7\r\ndata: grün 😀\r\n\r\n' + stream;
  const expected = [{ event: 'message', data: 'grün 😀', id: '7' }, ...want];
  let seed = 12345;
  const rand = (n) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
  const bytes = new TextEncoder().encode(text);
  for (let round = 0; round < 300; ++round) {
    const textChunks = [];
    for (let at = 0; at < text.length; ) {
      const n = 1 + rand(6);
      textChunks.push(text.slice(at, at + n));
      at += n;
    }
    assert.deepEqual(run(textChunks, false).out, expected);
    const parser = new SseParser();
    const out = [];
    for (let at = 0; at < bytes.length; ) {
      const n = 1 + rand(5);
      out.push(...parser.feedBytes(bytes.subarray(at, at + n)));
      at += n;
    }
    assert.deepEqual(out, expected);
  }
});

test('an id holding NUL is ignored and a non-numeric retry is ignored', () => {
  const { out, parser } = run(['id: 5\nretry: 10x\n\nid: a\0b\ndata: y\n\n'], false);
  assert.deepEqual(out, [{ event: 'message', data: 'y', id: '5' }]);
  assert.equal(parser.retryMs, undefined);
});
