// Name search: the query text the server understands, and the reading of its
// answer (one JSON array) element by element while it still arrives.

export type TypeFilter = 'image' | 'audio' | 'video' | 'pdf';

export const typeFilters: readonly TypeFilter[] = ['image', 'audio', 'video', 'pdf'];

export interface SearchHit {
  dir: boolean;
  /** Relative to the searched folder, without a leading "/". */
  path: string;
}

export interface QueryOptions {
  types?: readonly TypeFilter[];
  caseSensitive?: boolean;
}

/**
 * The query text for what the user typed and the filters they chose. Filter
 * words typed by hand are kept: the switches only add to them. A typed
 * "case:" word would be overruled by the switch, so it is taken out.
 */
export function buildQuery(text: string, opts: QueryOptions = {}): string {
  const words = text.replace(/case:(in)?sensitive/g, ' ').trim();
  const parts: string[] = [];
  for (const type of opts.types ?? []) {
    if (!new RegExp(`(^|\\s)type:${type}(\\s|$)`).test(words)) parts.push(`type:${type}`);
  }
  if (opts.caseSensitive) parts.push('case:sensitive');
  if (words) parts.push(words);
  return parts.join(' ');
}

/**
 * Splits a JSON array that arrives in pieces into its elements, each handed
 * out as soon as its last character is in. Only the array's own structure is
 * followed (strings, nesting); each element is then parsed on its own.
 */
export class JsonArrayStream {
  private buf = '';
  private pos = 0;
  private depth = 0;
  private inString = false;
  private escaped = false;
  private start = -1;
  private state: 'before' | 'inside' | 'after' = 'before';

  /** Adds text; returns the elements it completed, in order. Throws on text that is no array. */
  push(chunk: string): unknown[] {
    this.buf += chunk;
    const out: unknown[] = [];
    for (; this.pos < this.buf.length; this.pos++) {
      const c = this.buf[this.pos];
      if (this.state === 'after') {
        if (!/\s/.test(c)) throw new SyntaxError('text after the end of the array');
        continue;
      }
      if (this.state === 'before') {
        if (c === '[') this.state = 'inside';
        else if (!/\s/.test(c)) throw new SyntaxError('the answer is not an array');
        continue;
      }
      if (this.inString) {
        if (this.escaped) this.escaped = false;
        else if (c === '\\') this.escaped = true;
        else if (c === '"') this.inString = false;
        continue;
      }
      if (c === '"') {
        this.inString = true;
        if (this.start < 0) this.start = this.pos;
      } else if (c === '{' || c === '[') {
        if (this.start < 0) this.start = this.pos;
        this.depth++;
      } else if (c === '}' || c === ']') {
        if (this.depth === 0) {
          if (c === '}') throw new SyntaxError('unbalanced "}"');
          this.flush(out);
          this.state = 'after';
        } else {
          this.depth--;
        }
      } else if (c === ',' && this.depth === 0) {
        if (this.start < 0) throw new SyntaxError('empty element');
        this.flush(out);
      } else if (!/\s/.test(c) && this.start < 0) {
        this.start = this.pos;
      }
    }
    // What is handed out is no longer needed.
    const keep = this.start >= 0 ? this.start : this.pos;
    this.buf = this.buf.slice(keep);
    this.pos -= keep;
    if (this.start >= 0) this.start = 0;
    return out;
  }

  /** True once the closing bracket was read. */
  get done(): boolean {
    return this.state === 'after';
  }

  private flush(out: unknown[]): void {
    if (this.start < 0) return;
    out.push(JSON.parse(this.buf.slice(this.start, this.pos)));
    this.start = -1;
  }
}

function isHit(v: unknown): v is SearchHit {
  return !!v && typeof v === 'object' && typeof (v as SearchHit).path === 'string' && typeof (v as SearchHit).dir === 'boolean';
}

/**
 * Reads a search answer, calling `onHits` with each batch of results as it
 * arrives. Resolves with the number of results once the array is complete.
 */
export async function readHits(body: ReadableStream<Uint8Array>, onHits: (hits: SearchHit[]) => void): Promise<number> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = new JsonArrayStream();
  let count = 0;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      const text = done ? decoder.decode() : decoder.decode(value, { stream: true });
      const hits = parser.push(text).filter(isHit);
      if (hits.length) {
        count += hits.length;
        onHits(hits);
      }
      if (done) break;
    }
  } finally {
    reader.releaseLock();
  }
  if (!parser.done) throw new SyntaxError('the answer ended early');
  return count;
}
