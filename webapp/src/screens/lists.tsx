// The lists and one list as a table, from the dashboard feed.
import { useMemo, useState } from 'preact/hooks';
import { useFeed } from '../data';
import { alignOf, kindOf, summarize, tableOf, truthy } from '../model';
import { Link } from '../router';
import type { Field, ItemValue } from '../types';
import { Button, ErrorText, Loading, Time, Title, formatDateTime, plural } from '../ui';

/** When the data was last confirmed, and a button to ask again. */
function FeedState() {
  const feed = useFeed();
  return (
    <div class="feed-state">
      <span role="status" aria-live="polite">
        {feed.busy
          ? 'Checking for changes…'
          : feed.checkedAt
            ? `Up to date as of ${new Date(feed.checkedAt).toLocaleTimeString()}`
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

export function ListView({ id }: { id: string }) {
  const feed = useFeed();
  const table = useMemo(() => (feed.data ? tableOf(feed.data, id) : null), [feed.data, id]);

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
        <div class="table-wrap" tabIndex={0} role="region" aria-label={`${name}, scrollable table`}>
          <table class="data-table">
            <caption class="sr-only">
              {name}: {plural(table.rows.length, 'row', 'rows')}
            </caption>
            <thead>
              <tr>
                {table.columns.map((c) => (
                  <th key={c.id} scope="col" class={`align-${alignOf(c.alignment)}`}>
                    <span class="col-name">{c.name || 'Untitled'}</span>
                    <span class="col-type">{c.fieldType || 'text'}</span>
                  </th>
                ))}
                {table.columns.length === 0 && <th scope="col">Row</th>}
              </tr>
            </thead>
            <tbody>
              {table.rows.length === 0 ? (
                <tr>
                  <td colSpan={Math.max(1, table.columns.length)} class="empty-row">
                    No rows yet.
                  </td>
                </tr>
              ) : (
                table.rows.map((r) => (
                  <tr key={r.item.id}>
                    {table.columns.map((c, i) => (
                      <td key={c.id} class={`align-${alignOf(c.alignment)} kind-${kindOf(c.fieldType)}`}>
                        <Cell field={c} value={r.cells[i]} />
                      </td>
                    ))}
                    {table.columns.length === 0 && <td class="muted">{r.item.id}</td>}
                  </tr>
                ))
              )}
            </tbody>
          </table>
        </div>
      )}
    </>
  );
}
