// What the list screen does with a table's rows: search, sort by a column, export as CSV.
// All of it runs over the whole list, however few rows are on screen.
import { type CellKind, kindOf, truthy } from './model';
import type { Field, Item, ItemValue } from './types';

export interface Row {
  item: Item;
  cells: (ItemValue | undefined)[];
}

export type SortDirection = 'ascending' | 'descending';

export interface SortOrder {
  column: number;
  direction: SortDirection;
}

/** A date cell's milliseconds: digits as Unix milliseconds, else any date text; NaN if neither. */
export function dateValue(text: string): number {
  const t = text.trim();
  if (/^-?\d+$/.test(t)) return Number(t);
  return t === '' ? NaN : Date.parse(t);
}

/** A number cell's value; NaN for anything that is not a plain decimal number. */
export function numberValue(text: string): number {
  const t = text.trim().replace(/,/g, '');
  return /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t) ? Number(t) : NaN;
}

// rank: 0 for a value of the column's type, 1 for text in a column of numbers or dates that
// is neither, 2 for an empty cell. Ranks keep their place whichever way the column runs.
type Key = { rank: number; n: number; s: string };

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function keyOf(kind: CellKind, text: string): Key {
  if (kind === 'boolean') return { rank: 0, n: truthy(text) ? 1 : 0, s: '' };
  if (text.trim() === '') return { rank: 2, n: 0, s: '' };
  if (kind === 'number' || kind === 'date') {
    const n = kind === 'number' ? numberValue(text) : dateValue(text);
    return Number.isNaN(n) ? { rank: 1, n: 0, s: text } : { rank: 0, n, s: '' };
  }
  return { rank: 0, n: 0, s: text };
}

/** The rows ordered by one column, by the column's type; equal rows keep their order. */
export function sortRows<R extends Row>(rows: R[], columns: Field[], order: SortOrder | null): R[] {
  if (!order || order.column < 0 || order.column >= columns.length) return rows;
  const kind = kindOf(columns[order.column].fieldType);
  const typed = kind === 'boolean' || kind === 'number' || kind === 'date';
  const sign = order.direction === 'ascending' ? 1 : -1;
  const keyed = rows.map((row, index) => ({ row, index, key: keyOf(kind, row.cells[order.column]?.value ?? '') }));
  keyed.sort((a, b) => {
    if (a.key.rank !== b.key.rank) return a.key.rank - b.key.rank;
    const byValue = typed && a.key.rank === 0 ? a.key.n - b.key.n : collator.compare(a.key.s, b.key.s);
    return sign * byValue || a.index - b.index;
  });
  return keyed.map((k) => k.row);
}

/** The rows with a cell that contains `query`, ignoring case; every row for an empty query. */
export function searchRows<R extends Row>(rows: R[], query: string, shown: (cellIndex: number, text: string) => string = (_, t) => t): R[] {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return rows;
  return rows.filter((r) =>
    r.cells.some((c, i) => {
      const text = c?.value ?? '';
      if (text.toLocaleLowerCase().includes(q)) return true;
      const display = shown(i, text);
      return display !== text && display.toLocaleLowerCase().includes(q);
    }),
  );
}

/** One CSV field as RFC 4180 writes it: quoted when it holds a quote, comma or line break. */
export function csvField(text: string): string {
  return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/**
 * The CSV file of a table: a header row of the column names, then one line per row, CRLF
 * line ends, and a byte order mark so that spreadsheet programs read it as UTF-8.
 */
export function toCsv(columns: Field[], rows: Row[]): string {
  const lines = [columns.map((c) => csvField(c.name)).join(',')];
  const numeric = columns.map((c) => kindOf(c.fieldType) === 'number');
  for (const r of rows) {
    lines.push(columns.map((_, i) => csvField(spreadsheetSafe(r.cells[i]?.value ?? '', numeric[i]))).join(','));
  }
  return '\uFEFF' + lines.join('\r\n') + '\r\n';
}

/**
 * Text that a spreadsheet program would run as a formula (a cell another device wrote can start
 * with "=HYPERLINK(...)") gets a leading apostrophe, which those programs show as plain text.
 * Numbers stay as they are, a negative one included.
 */
export function spreadsheetSafe(text: string, numeric: boolean): string {
  if (numeric && text.trim() !== '' && Number.isFinite(Number(text))) return text;
  return /^[=+\-@\t\r]/.test(text) ? `'${text}` : text;
}

/** A file name for the list's export: letters, digits and a few marks kept, the rest "_". */
export function csvFileName(listName: string): string {
  let base = listName
    .normalize('NFC')
    .replace(/[^\p{L}\p{N} ._()-]+/gu, '_')
    .replace(/\s+/g, ' ')
    .replace(/_+/g, '_')
    .replace(/^[\s._-]+|[\s._]+$/g, '');
  base = [...base].slice(0, 100).join('').trim();
  // Names Windows keeps for devices cannot be files there, whatever the extension.
  if (!base || /^(con|prn|aux|nul|com\d|lpt\d)$/i.test(base)) base = `list${base ? `_${base}` : ''}`;
  return `${base}.csv`;
}
