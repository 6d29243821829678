// Small building blocks shared by the screens.
import type { ComponentChildren, JSX, Ref } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { messageOf } from './api';

let navigated = false;
/** Called on every client-side navigation: later screens move the focus to their heading. */
export function markNavigated(): void {
  navigated = true;
}

/** The screen's heading; sets the document title and, after a navigation, takes the focus. */
export function Title({ children, text }: { children?: ComponentChildren; text: string }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    document.title = `${text} · Wgkonni`;
    if (navigated) ref.current?.focus();
  }, [text]);
  return (
    <h1 ref={ref} tabIndex={-1}>
      {children ?? text}
    </h1>
  );
}

/** A failure in words; announced at once. */
export function ErrorText({ error }: { error: unknown }) {
  if (!error) return null;
  return (
    <p class="alert alert-error" role="alert">
      {messageOf(error)}
    </p>
  );
}

/** A confirmation or note; announced politely. */
export function StatusText({ children, kind = 'ok' }: { children?: ComponentChildren; kind?: 'ok' | 'info' }) {
  return (
    <p class={`alert alert-${kind}`} role="status">
      {children}
    </p>
  );
}

export function Loading({ label }: { label: string }) {
  return (
    <p class="loading" role="status">
      <span class="spinner" aria-hidden="true" />
      {label}
    </p>
  );
}

/**
 * One action a screen runs on demand: `busy` while it runs, and what it threw in `error` (cleared
 * when it starts again).
 */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

let nextId = 0;
/** A stable id for a label, hint or error of one control. */
export function useId(prefix: string): string {
  const [id] = useState(() => `${prefix}-${++nextId}`);
  return id;
}

interface InputProps {
  label: string;
  value: string;
  onValue: (v: string) => void;
  hint?: ComponentChildren;
  /** A problem with this input, shown beneath it. */
  error?: string | null;
  inputRef?: Ref<HTMLInputElement>;
  id?: string;
  type?: 'text' | 'email' | 'password' | 'search';
  autoComplete?: string;
  inputMode?: 'text' | 'numeric' | 'email';
  maxLength?: number;
  pattern?: string;
  required?: boolean;
}

/** A labelled text input with an optional hint and error. */
export function TextField({ label, value, onValue, hint, error, inputRef, id: givenId, type = 'text', ...rest }: InputProps) {
  const generated = useId('f');
  const id = givenId ?? generated;
  const hintId = hint ? `${id}-hint` : '';
  const errorId = error ? `${id}-error` : '';
  const describedBy = [hintId, errorId].filter(Boolean).join(' ') || undefined;
  return (
    <div class={error ? 'field field-invalid' : 'field'}>
      <label for={id}>{label}</label>
      <input
        id={id}
        type={type as 'text'}
        ref={inputRef}
        value={value}
        onInput={(e) => onValue((e.currentTarget as HTMLInputElement).value)}
        aria-describedby={describedBy}
        aria-invalid={error ? 'true' : undefined}
        {...rest}
      />
      {hint && (
        <p class="hint" id={hintId}>
          {hint}
        </p>
      )}
      {error && (
        <p class="field-error" id={errorId}>
          {error}
        </p>
      )}
    </div>
  );
}

/** A button that shows it is working and cannot be pressed twice meanwhile. */
export function Button({
  busy,
  busyLabel,
  children,
  kind = 'primary',
  ...rest
}: Omit<JSX.IntrinsicElements['button'], 'type'> & {
  busy?: boolean;
  busyLabel?: string;
  kind?: 'primary' | 'secondary' | 'danger' | 'link';
  type?: 'button' | 'submit';
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      class={`btn btn-${kind}`}
      {...rest}
      disabled={busy || rest.disabled}
      aria-busy={busy ? 'true' : undefined}
    >
      {busy && busyLabel ? busyLabel : children}
    </button>
  );
}

/** A modal question (the browser's own dialog: focus kept inside, Escape cancels). */
export function ConfirmDialog({
  open,
  title,
  children,
  confirmLabel,
  danger,
  onConfirm,
  onCancel,
}: {
  open: boolean;
  title: string;
  children?: ComponentChildren;
  confirmLabel: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId('dlg');
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return (
    <dialog
      ref={ref}
      class="dialog"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        onCancel();
      }}
    >
      <h2 id={titleId}>{title}</h2>
      <div class="dialog-body">{children}</div>
      <div class="actions">
        <Button kind="secondary" onClick={onCancel} autoFocus>
          Cancel
        </Button>
        <Button kind={danger ? 'danger' : 'primary'} onClick={onConfirm}>
          {confirmLabel}
        </Button>
      </div>
    </dialog>
  );
}

/** Copies text to the clipboard, by the Clipboard API or, on plain HTTP, by selection. */
export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  const copy = async () => {
    try {
      if (navigator.clipboard && window.isSecureContext) {
        await navigator.clipboard.writeText(text);
      } else {
        const area = document.createElement('textarea');
        area.value = text;
        area.setAttribute('readonly', '');
        area.style.position = 'fixed';
        area.style.opacity = '0';
        document.body.appendChild(area);
        area.select();
        const ok = document.execCommand('copy');
        area.remove();
        if (!ok) throw new Error('copy refused');
      }
      setState('copied');
    } catch {
      setState('failed');
    }
  };
  return (
    <span class="copy">
      <Button kind="secondary" onClick={copy}>
        {label}
      </Button>
      <span class="copy-status" role="status">
        {state === 'copied' ? 'Copied to the clipboard.' : state === 'failed' ? 'Copying failed: select the text and copy it by hand.' : ''}
      </span>
    </span>
  );
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const relative = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });

/** "5 minutes ago", "yesterday"; the full date for anything older than a week. */
export function relativeTime(ms: number, now = Date.now()): string {
  const s = Math.round((ms - now) / 1000);
  const abs = Math.abs(s);
  if (abs < 45) return 'just now';
  if (abs < 3600) return relative.format(Math.round(s / 60), 'minute');
  if (abs < 86400) return relative.format(Math.round(s / 3600), 'hour');
  if (abs < 7 * 86400) return relative.format(Math.round(s / 86400), 'day');
  return dateTime.format(ms);
}

export function formatDateTime(ms: number): string {
  return dateTime.format(ms);
}

/** A point in time: relative text, the exact time on hover and for machines. */
export function Time({ ms }: { ms: number }) {
  // Devices that never sent a time send 0.
  if (!ms || ms <= 0) return <span title="Not known">—</span>;
  const d = new Date(ms);
  return (
    <time dateTime={d.toISOString()} title={dateTime.format(d)}>
      {relativeTime(ms)}
    </time>
  );
}

export function plural(n: number, one: string, many: string): string {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}
