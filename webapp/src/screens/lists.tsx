// The lists and one list as a table, from the dashboard feed.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useFeed } from '../data';
import { alignOf, kindOf, summarize, tableOf, truthy } from '../model';
import { Link } from '../router';
import { type SortOrder, csvFileName, searchRows, sortRows, toCsv } from '../table';
import type { Field, ItemValue } from '../types';
import { Button, ErrorText, Loading, Time, Title, formatDateTime, plural } from '../ui';

/** When the data was last confirmed, and a button to ask again. */
function FeedState() {
  const feed = useFeed();
  return (
    <div class="feed-state">
      <span role="status" aria-live="polite">
        {feed.busy && !feed.checkedAt
          ? 'Checking for changes…'
          : feed.checkedAt
            ? feed.live
              ? `Live · updated ${new Date(feed.checkedAt).toLocaleTimeString()}`
              : `Up to date as of ${new Date(feed.checkedAt).toLocaleTimeString()}`
            : ''}
      </span>
      <Button kind="secondary" onClick={feed.refresh} disabled={feed.busy}>
        Refresh
      </Button>
    </div>
  );
}

export function Lists() {
  const feed = useFeed();
  const [filter, setFilter] = useState('');
  const summaries = useMemo(() => (feed.data ? summarize(feed.data) : []), [feed.data]);
  const shown = filter.trim()
    ? summaries.filter((s) => s.list.name.toLowerCase().includes(filter.trim().toLowerCase()))
    : summaries;

  return (
    <>
      <div class="page-head">
        <Title text="Lists" />
        <FeedState />
      </div>
      <ErrorText error={feed.error} />
      {!feed.data ? (
        !feed.error && <Loading label="Loading lists…" />
      ) : (
        <>
          <dl class="stats" aria-label="Totals">
            <div><dt>Lists</dt><dd>{feed.data.stats.lists.toLocaleString()}</dd></div>
            <div><dt>Columns</dt><dd>{feed.data.stats.fields.toLocaleString()}</dd></div>
            <div><dt>Rows</dt><dd>{feed.data.stats.items.toLocaleString()}</dd></div>
            <div><dt>Values</dt><dd>{feed.data.stats.values.toLocaleString()}</dd></div>
          </dl>
          {summaries.length === 0 ? (
            <div class="empty">
              <h2>No lists yet</h2>
              <p>
                Lists appear here as soon as a device syncs them. Connect a device with a{' '}
                <Link href="/device">device token</Link>.
              </p>
            </div>
          ) : (
            <>
              {summaries.length > 6 && (
                <div class="field field-inline">
                  <label for="list-filter">Find a list</label>
                  <input id="list-filter" type="search" value={filter} onInput={(e) => setFilter((e.currentTarget as HTMLInputElement).value)} />
                </div>
              )}
              {shown.length === 0 && <p class="muted">No list matches “{filter}”.</p>}
              <ul class="list-cards" aria-label="Lists, most recently changed first">
                {shown.map((s) => (
                  <li key={s.list.id}>
                    <Link class="list-card" href={`/lists/${encodeURIComponent(s.list.id)}`}>
                      <span class="list-name">{s.list.name || 'Untitled list'}</span>
                      <span class="list-meta">
                        {plural(s.fields, 'column', 'columns')} · {plural(s.items, 'row', 'rows')} · {plural(s.values, 'value', 'values')}
                      </span>
                      <span class="list-time">
                        Changed <Time ms={s.list.effectiveUpdatedAt} />
                      </span>
                    </Link>
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </>
  );
}

function Cell({ field, value }: { field: Field; value: ItemValue | undefined }) {
  const text = value?.value ?? '';
  const kind = kindOf(field.fieldType);
  if (kind === 'boolean') {
    const on = truthy(text);
    return (
      <span class={on ? 'check on' : 'check'}>
        <span aria-hidden="true">{on ? '✓' : '–'}</span>
        <span class="sr-only">{on ? 'Yes' : 'No'}</span>
      </span>
    );
  }
  if (text === '') return <span class="sr-only">empty</span>;
  if (kind === 'date' && /^-?\d{9,}$/.test(text.trim())) {
    return <span>{formatDateTime(Number(text.trim()))}</span>;
  }
  if (kind === 'link' && /^https?:\/\//i.test(text.trim())) {
    return (
      <a href={text.trim()} rel="noopener noreferrer nofollow">
        {text}
      </a>
    );
  }
  return <span>{text}</span>;
}

/** Tables up to this many rows are drawn whole; longer ones draw the rows in view. */
const WINDOW_FROM = 200;
/** The first guess of a drawn row's height in pixels, before one is measured. */
const ROW_GUESS = 41;
/** Rows drawn beyond each edge of the view, so that fast scrolling shows no gap. */
const OVERSCAN = 12;

function download(text: string, fileName: string) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  // The download has taken its copy by then; the URL would otherwise hold the text until unload.
  setTimeout(() => URL.revokeObjectURL(url), 30000);
}

/** Which rows of `count` are in view of the scrolling box, for a fixed row height. */
function useRowWindow(count: number, enabled: boolean) {
  const box = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(800);
  const [rowHeight, setRowHeight] = useState(ROW_GUESS);

  useLayoutEffect(() => {
    const el = box.current;
    if (!enabled || !el) return undefined;
    const measure = () => {
      setViewHeight(el.clientHeight || 800);
      const row = el.querySelector<HTMLElement>('tbody tr[data-row]');
      const h = row?.getBoundingClientRect().height ?? 0;
      if (h > 0) setRowHeight((old) => (Math.abs(old - h) > 0.25 ? h : old));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [enabled]);

  if (!enabled) return { box, first: 0, last: count, rowHeight, onScroll: undefined };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - OVERSCAN);
  const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + OVERSCAN);
  const onScroll = (e: Event) => setScrollTop((e.currentTarget as HTMLElement).scrollTop);
  return { box, first, last, rowHeight, onScroll };
}

function SortHeader({
  field,
  index,
  sort,
  onSort,
}: {
  field: Field;
  index: number;
  sort: SortOrder | null;
  onSort: (column: number) => void;
}) {
  const direction = sort?.column === index ? sort.direction : undefined;
  return (
    <th scope="col" class={`align-${alignOf(field.alignment)}`} aria-sort={direction ?? 'none'}>
      <button type="button" class="sort-button" onClick={() => onSort(index)}>
        <span class="col-name">{field.name || 'Untitled'}</span>
        <span class="col-type">
          {field.fieldType || 'text'}
          <span class="sort-mark" aria-hidden="true">
            {direction === 'ascending' ? ' ▲' : direction === 'descending' ? ' ▼' : ''}
          </span>
        </span>
      </button>
    </th>
  );
}

export function ListView({ id }: { id: string }) {
  const feed = useFeed();
  const table = useMemo(() => (feed.data ? tableOf(feed.data, id) : null), [feed.data, id]);
  const [query, setQuery] = useState('');
  const [sort, setSort] = useState<SortOrder | null>(null);
  const shown = useMemo(() => {
    if (!table) return [];
    const kinds = table.columns.map((c) => kindOf(c.fieldType));
    const display = (i: number, text: string) =>
      kinds[i] === 'date' && /^-?\d{9,}$/.test(text.trim()) ? formatDateTime(Number(text.trim())) : text;
    return sortRows(searchRows(table.rows, query, display), table.columns, sort);
  }, [table, query, sort]);
  const windowed = shown.length > WINDOW_FROM;
  const rows = useRowWindow(shown.length, windowed);

  useEffect(() => {
    if (rows.box.current) rows.box.current.scrollTop = 0;
  }, [query, sort]);

  if (!feed.data) {
    return (
      <>
        <Title text="List" />
        <ErrorText error={feed.error} />
        {!feed.error && <Loading label="Loading the list…" />}
      </>
    );
  }
  if (!table) {
    return (
      <>
        <Title text="List not found" />
        <p>This list does not exist, or it was deleted.</p>
        <p>
          <Link href="/">Back to all lists</Link>
        </p>
      </>
    );
  }
  const name = table.list.name || 'Untitled list';
  const onSort = (column: number) =>
    setSort((old) =>
      old?.column === column && old.direction === 'ascending'
        ? { column, direction: 'descending' }
        : { column, direction: 'ascending' },
    );
  const span = Math.max(1, table.columns.length);
  const drawn = shown.slice(rows.first, rows.last);
  const above = rows.first * rows.rowHeight;
  const below = (shown.length - rows.last) * rows.rowHeight;
  return (
    <>
      <nav aria-label="Breadcrumb" class="crumbs">
        <Link href="/">Lists</Link> <span aria-hidden="true">›</span> <span aria-current="page">{name}</span>
      </nav>
      <div class="page-head">
        <Title text={name} />
        <FeedState />
      </div>
      <ErrorText error={feed.error} />
      <p class="muted">
        {plural(table.columns.length, 'column', 'columns')} · {plural(table.rows.length, 'row', 'rows')} · changed{' '}
        <Time ms={table.list.effectiveUpdatedAt} /> · created <Time ms={table.list.createdAt} />
      </p>
      {table.columns.length === 0 && table.rows.length === 0 ? (
        <div class="empty">
          <h2>This list is empty</h2>
          <p>It has no columns and no rows yet.</p>
        </div>
      ) : (
        <>
          <div class="table-tools">
            <div class="field field-inline">
              <label for="row-search">Search this list</label>
              <input
                id="row-search"
                type="search"
                value={query}
                onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
              />
            </div>
            <span class="muted" role="status" aria-live="polite">
              {query.trim() ? `${shown.length.toLocaleString()} of ${plural(table.rows.length, 'row', 'rows')}` : ''}
            </span>
            <Button
              kind="secondary"
              onClick={() => download(toCsv(table.columns, shown), csvFileName(name))}
              disabled={table.columns.length === 0}
            >
              Export CSV
            </Button>
          </div>
          <div
            ref={rows.box}
            class={windowed ? 'table-wrap windowed' : 'table-wrap'}
            tabIndex={0}
            role="region"
            aria-label={`${name}, scrollable table`}
            onScroll={rows.onScroll}
          >
            <table class="data-table" aria-rowcount={shown.length + 1}>
              <caption class="sr-only">
                {name}: {plural(shown.length, 'row', 'rows')}
              </caption>
              <thead>
                <tr aria-rowindex={1}>
                  {table.columns.map((c, i) => (
                    <SortHeader key={c.id} field={c} index={i} sort={sort} onSort={onSort} />
                  ))}
                  {table.columns.length === 0 && <th scope="col">Row</th>}
                </tr>
              </thead>
              <tbody>
                {shown.length === 0 ? (
                  <tr>
                    <td colSpan={span} class="empty-row">
                      {table.rows.length === 0 ? 'No rows yet.' : `No row matches “${query.trim()}”.`}
                    </td>
                  </tr>
                ) : (
                  <>
                    {above > 0 && (
                      <tr class="spacer" aria-hidden="true" style={{ height: `${above}px` }}>
                        <td colSpan={span} />
                      </tr>
                    )}
                    {drawn.map((r, n) => (
                      <tr key={r.item.id} data-row="" aria-rowindex={rows.first + n + 2}>
                        {table.columns.map((c, i) => (
                          <td key={c.id} class={`align-${alignOf(c.alignment)} kind-${kindOf(c.fieldType)}`}>
                            <Cell field={c} value={r.cells[i]} />
                          </td>
                        ))}
                        {table.columns.length === 0 && <td class="muted">{r.item.id}</td>}
                      </tr>
                    ))}
                    {below > 0 && (
                      <tr class="spacer" aria-hidden="true" style={{ height: `${below}px` }}>
                        <td colSpan={span} />
                      </tr>
                    )}
                  </>
                )}
              </tbody>
            </table>
          </div>
        </>
      )}
    </>
  );
}
