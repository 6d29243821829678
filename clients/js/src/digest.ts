import type { Field, Item, ItemValue, List } from './types.js';

/** A row as the sync reply carried it, members and values untouched. */
export type Row = List | Field | Item | ItemValue;
export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

/**
 * Canonical JSON: members sorted by key (JavaScript's default sort), no white space, strings
 * escaped as JSON.stringify escapes them. The server hashes the same text, so any difference here
 * reads as a divergence.
 */
export function canonicalJson(value: unknown): string {
  if (value === null || typeof value !== 'object') {
    if (typeof value === 'number' && !Number.isInteger(value)) {
      throw new TypeError('canonical JSON carries integers only, not ' + value);
    }
    const text = JSON.stringify(value);
    if (text === undefined) throw new TypeError('no JSON form for a ' + typeof value);
    return text;
  }
  if (Array.isArray(value)) return '[' + value.map(canonicalJson).join(',') + ']';
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record).filter((k) => record[k] !== undefined).sort();
  return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonicalJson(record[k])).join(',') + '}';
}

export type DigestKind = 'list' | 'field' | 'item' | 'value';
const kindOrder: DigestKind[] = ['list', 'field', 'item', 'value'];

const encoder = new TextEncoder();

/** Compares ids as their UTF-8 bytes, which is not the order of UTF-16 code units. */
export function compareUtf8(a: string, b: string): number {
  if (a === b) return 0;
  const x = encoder.encode(a);
  const y = encoder.encode(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; ++i) {
    if (x[i] !== y[i]) return x[i]! - y[i]!;
  }
  return x.length - y.length;
}

/** The digest's input: one `<kind>\t<canonical JSON>\n` line per row, in the server's order. */
export function digestText(rows: { kind: DigestKind; row: Row }[]): string {
  const sorted = [...rows].sort(
    (a, b) => kindOrder.indexOf(a.kind) - kindOrder.indexOf(b.kind) || compareUtf8(a.row.id, b.row.id),
  );
  let text = '';
  for (const { kind, row } of sorted) text += kind + '\t' + canonicalJson(row) + '\n';
  return text;
}

/** Lower-case hex SHA-256 of the digest text (WebCrypto: browsers and Node >= 18). */
export async function sha256Hex(text: string): Promise<string> {
  const hash = await globalThis.crypto.subtle.digest('SHA-256', encoder.encode(text));
  let hex = '';
  for (const byte of new Uint8Array(hash)) hex += byte.toString(16).padStart(2, '0');
  return hex;
}

/** A list's digest and row count from rows a device holds, deleted ones included. */
export async function listDigest(rows: { kind: DigestKind; row: Row }[]): Promise<{ rows: number; digest: string }> {
  return { rows: rows.length, digest: await sha256Hex(digestText(rows)) };
}
