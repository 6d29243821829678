/** One dispatched Server-Sent Event. `id` is the last event id in force when it was dispatched. */
export interface SseEvent {
  event: string;
  data: string;
  id: string | undefined;
}

/**
 * An incremental parser of the event-stream format: feed it chunks as they arrive, split
 * anywhere (inside a line, inside a CRLF, inside a UTF-8 sequence when fed bytes).
 */
export class SseParser {
  private buffer = '';
  // A chunk that ended in CR: an LF opening the next chunk belongs to the same line break.
  private pendingCr = false;
  private data: string[] = [];
  private eventType = '';
  private hasData = false;
  private readonly decoder = new TextDecoder('utf-8');
  /** The id to resume from (Last-Event-ID), kept across events as the format says. */
  lastEventId: string | undefined;
  /** The reconnection delay the server asked for, in milliseconds. */
  retryMs: number | undefined;

  feedBytes(chunk: Uint8Array): SseEvent[] {
    return this.feed(this.decoder.decode(chunk, { stream: true }));
  }

  feed(chunk: string): SseEvent[] {
    const out: SseEvent[] = [];
    let text = chunk;
    if (this.pendingCr && text.startsWith('\n')) text = text.slice(1);
    this.pendingCr = false;
    this.buffer += text;
    let start = 0;
    for (let i = 0; i < this.buffer.length; ++i) {
      const c = this.buffer.charCodeAt(i);
      if (c !== 10 && c !== 13) continue;
      this.line(this.buffer.slice(start, i), out);
      if (c === 13) {
        if (i + 1 === this.buffer.length) this.pendingCr = true;
        else if (this.buffer.charCodeAt(i + 1) === 10) ++i;
      }
      start = i + 1;
    }
    this.buffer = this.buffer.slice(start);
    return out;
  }

  private line(line: string, out: SseEvent[]): void {
    if (line === '') {
      if (this.hasData) out.push({ event: this.eventType || 'message', data: this.data.join('\n'), id: this.lastEventId });
      this.data = [];
      this.hasData = false;
      this.eventType = '';
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    switch (field) {
      case 'data':
        this.data.push(value);
        this.hasData = true;
        break;
      case 'event':
        this.eventType = value;
        break;
      case 'id':
        // An id holding NUL is ignored, as browsers do.
        if (!value.includes('\0')) this.lastEventId = value;
        break;
      case 'retry':
        if (/^\d+$/.test(value)) this.retryMs = Number(value);
        break;
    }
  }
}
