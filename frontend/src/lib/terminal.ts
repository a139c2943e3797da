// The command terminal: the history of typed lines, and one command's run over
// its own websocket (the server takes exactly one line per connection).

import { encodePath } from './paths';

/**
 * Lines typed before, walked with up and down like a shell does: the line
 * being typed is kept aside while walking and comes back at the bottom.
 */
export class CommandHistory {
  private lines: string[] = [];
  private at = 0;
  private draft = '';

  constructor(private readonly limit = 100) {}

  get entries(): readonly string[] {
    return this.lines;
  }

  /** Remembers a line that was run; repeats of the last line and blank lines are not kept. */
  push(line: string): void {
    const text = line.trim();
    if (text && this.lines[this.lines.length - 1] !== text) {
      this.lines.push(text);
      if (this.lines.length > this.limit) this.lines.splice(0, this.lines.length - this.limit);
    }
    this.at = this.lines.length;
    this.draft = '';
  }

  /** The line above, given what is in the box now; null at the top. */
  up(current: string): string | null {
    if (this.at === 0) return null;
    if (this.at === this.lines.length) this.draft = current;
    this.at--;
    return this.lines[this.at];
  }

  /** The line below; the kept draft after the newest line; null at the bottom. */
  down(): string | null {
    if (this.at >= this.lines.length) return null;
    this.at++;
    return this.at === this.lines.length ? this.draft : this.lines[this.at];
  }
}

/** The websocket address of the terminal in the folder `dir` of the scope. */
export function commandUrl(pageUrl: string, baseUrl: string, dir: string): string {
  const page = new URL(pageUrl);
  const scheme = page.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${page.host}${baseUrl}/api/command${encodePath(dir)}`;
}

export type RunEnd =
  | { kind: 'done' }
  | { kind: 'stopped' }
  | { kind: 'refused'; message: string }
  | { kind: 'failed'; code: number; reason: string };

/** What the server sends in place of output when the program may not run. */
export const notAllowed = 'Command not allowed.';

// The messages that stand for a run that never started: a refusal, a line
// that could not be split into words, a program that cannot be found.
const refusal = /^(Command not allowed\.$|error parsing command: |exec: )/;

/**
 * The websocket subprotocol under which the server sends standard error lines
 * as binary messages, so that the two streams can be shown apart.
 */
export const streamsProtocol = 'dirvane.streams';

export interface RunHandlers {
  /** One output line; `stderr` tells a line of standard error. */
  line(text: string, stderr: boolean): void;
  end(end: RunEnd): void;
}

export interface SocketLike {
  onopen: ((ev: Event) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  binaryType?: string;
  send(data: string): void;
  close(code?: number): void;
}

/** How a run ended, from the messages it got and the close event. */
export function classifyEnd(received: readonly string[], opened: boolean, code: number, reason: string): RunEnd {
  // A failed run (non-zero exit, or a failure on the server) closes with 1011.
  if (code === 1011) return { kind: 'failed', code, reason: reason || 'Internal Server Error' };
  if (!opened) return { kind: 'failed', code, reason: reason || 'connection failed' };
  // A refusal is one message, then the same plain close as a finished run.
  if (received.length === 1 && refusal.test(received[0])) return { kind: 'refused', message: received[0] };
  // The server ends a finished run by closing the connection without a close
  // frame, which a browser reports as 1006.
  if (code === 1000 || code === 1005 || code === 1006) return { kind: 'done' };
  return { kind: 'failed', code, reason: reason || `closed (${code})` };
}

/**
 * Runs one command line: output lines arrive as messages, then the
 * connection closes. Returns a function that stops the run; the server then
 * ends the program.
 */
export function runCommand(open: () => SocketLike, line: string, h: RunHandlers): () => void {
  const ws = open();
  ws.binaryType = 'arraybuffer';
  const decoder = new TextDecoder();
  const received: string[] = [];
  let opened = false;
  let finished = false;
  ws.onopen = () => {
    opened = true;
    ws.send(line);
  };
  ws.onmessage = (ev) => {
    const stderr = ev.data instanceof ArrayBuffer;
    const text = typeof ev.data === 'string' ? ev.data : stderr ? decoder.decode(ev.data as ArrayBuffer) : '';
    received.push(text);
    h.line(text, stderr);
  };
  ws.onerror = () => {
    // The close event that follows tells how it ended.
  };
  ws.onclose = (ev) => {
    if (finished) return;
    finished = true;
    h.end(classifyEnd(received, opened, ev.code, ev.reason));
  };
  return () => {
    if (finished) return;
    finished = true;
    ws.close(1000);
    h.end({ kind: 'stopped' });
  };
}
