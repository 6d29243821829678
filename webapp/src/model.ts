// Views over the dashboard feed: lists with their stats, one list as a table.
import type { Field, Item, ItemValue, WebData, WebList } from './types';

export interface ListSummary {
  list: WebList;
  fields: number;
  items: number;
  values: number;
}

/** Every live list, latest activity first, with the size of what it holds. */
export function summarize(data: WebData): ListSummary[] {
  const fields = new Map<string, number>();
  const items = new Map<string, number>();
  const values = new Map<string, number>();
  const itemList = new Map<string, string>();
  for (const f of data.fields) if (!f.isDeleted) fields.set(f.listId, (fields.get(f.listId) ?? 0) + 1);
  for (const i of data.items) {
    if (i.isDeleted) continue;
    itemList.set(i.id, i.listId);
    items.set(i.listId, (items.get(i.listId) ?? 0) + 1);
  }
  for (const v of data.values) {
    const l = itemList.get(v.itemId);
    if (l !== undefined) values.set(l, (values.get(l) ?? 0) + 1);
  }
  return data.lists
    .filter((l) => !l.isDeleted)
    .map((list) => ({
      list,
      fields: fields.get(list.id) ?? 0,
      items: items.get(list.id) ?? 0,
      values: values.get(list.id) ?? 0,
    }))
    .sort(
      (a, b) =>
        b.list.effectiveUpdatedAt - a.list.effectiveUpdatedAt ||
        a.list.name.localeCompare(b.list.name) ||
        (a.list.id < b.list.id ? -1 : 1),
    );
}

export interface ListTable {
  list: WebList;
  columns: Field[];
  rows: { item: Item; cells: (ItemValue | undefined)[] }[];
}

/** One list: live fields as columns by their order, live items as rows, oldest first. */
export function tableOf(data: WebData, listId: string): ListTable | null {
  const list = data.lists.find((l) => l.id === listId && !l.isDeleted);
  if (!list) return null;
  const columns = data.fields
    .filter((f) => f.listId === listId && !f.isDeleted)
    .sort((a, b) => a.order - b.order || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const items = data.items
    .filter((i) => i.listId === listId && !i.isDeleted)
    .sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  const byCell = new Map<string, ItemValue>();
  const wanted = new Set(items.map((i) => i.id));
  for (const v of data.values) {
    if (!wanted.has(v.itemId)) continue;
    const key = `${v.itemId}\u0000${v.fieldId}`;
    const seen = byCell.get(key);
    if (!seen || seen.updatedAt <= v.updatedAt) byCell.set(key, v);
  }
  const rows = items.map((item) => ({
    item,
    cells: columns.map((c) => byCell.get(`${item.id}\u0000${c.id}`)),
  }));
  return { list, columns, rows };
}

/** CSS text alignment of a field's "alignment" ("start" when unknown). */
export function alignOf(alignment: string): 'start' | 'center' | 'end' {
  const a = alignment.trim().toLowerCase();
  if (a === 'center' || a === 'centre' || a === 'middle') return 'center';
  if (a === 'end' || a === 'right' || a === 'trailing') return 'end';
  return 'start';
}

export type CellKind = 'text' | 'number' | 'boolean' | 'date' | 'link';

/** How a field's type is shown; the server treats types as opaque text. */
export function kindOf(fieldType: string): CellKind {
  const t = fieldType.trim().toLowerCase();
  if (['number', 'numeric', 'integer', 'int', 'decimal', 'float', 'currency', 'money', 'amount', 'quantity'].includes(t)) return 'number';
  if (['checkbox', 'boolean', 'bool', 'check', 'toggle', 'done'].includes(t)) return 'boolean';
  if (['date', 'datetime', 'time', 'timestamp'].includes(t)) return 'date';
  if (['url', 'link'].includes(t)) return 'link';
  return 'text';
}

export function truthy(value: string): boolean {
  return ['true', '1', 'yes', 'y', 'x', 'checked', 'on', 'done'].includes(value.trim().toLowerCase());
}
