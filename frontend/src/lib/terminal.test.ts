import { describe, expect, test } from 'vitest';
import { classifyEnd, CommandHistory, commandUrl, runCommand, type RunEnd, type SocketLike } from './terminal';

describe('CommandHistory', () => {
  test('walks up and down, keeping the line being typed', () => {
    const h = new CommandHistory();
    expect(h.up('')).toBeNull();
    h.push('ls');
    h.push('echo a');
    h.push('echo a');
    h.push('   ');
    expect(h.entries).toEqual(['ls', 'echo a']);
    expect(h.up('ech')).toBe('echo a');
    expect(h.up('echo a')).toBe('ls');
    expect(h.up('ls')).toBeNull();
    expect(h.down()).toBe('echo a');
    expect(h.down()).toBe('ech');
    expect(h.down()).toBeNull();
  });

  test('running a line puts the walk back at the bottom', () => {
    const h = new CommandHistory();
    h.push('a');
    h.push('b');
    expect(h.up('')).toBe('b');
    expect(h.up('')).toBe('a');
    h.push('a');
    expect(h.up('')).toBe('a');
    expect(h.up('')).toBe('b');
  });

  test('keeps only the newest lines', () => {
    const h = new CommandHistory(3);
    for (const l of ['1', '2', '3', '4']) h.push(l);
    expect(h.entries).toEqual(['2', '3', '4']);
  });
});

test('commandUrl follows the page scheme and encodes the folder', () => {
  expect(commandUrl('http://h:8/fm/files/x', '/fm', '/a b/#')).toBe('ws://h:8/fm/api/command/a%20b/%23');
  expect(commandUrl('https://h/files/', '', '/')).toBe('wss://h/api/command/');
});

describe('classifyEnd', () => {
  test.each([
    [['a', 'b'], true, 1011, 'Internal Server Error', { kind: 'failed', code: 1011, reason: 'Internal Server Error' }],
    [['a'], true, 1006, '', { kind: 'done' }],
    [[], true, 1006, '', { kind: 'done' }],
    [['Command not allowed.'], true, 1006, '', { kind: 'refused', message: 'Command not allowed.' }],
    [['error parsing command: EOF found when expecting closing quote.'], true, 1006, '', { kind: 'refused', message: 'error parsing command: EOF found when expecting closing quote.' }],
    [['exec: "nope": executable file not found in $PATH'], true, 1006, '', { kind: 'refused', message: 'exec: "nope": executable file not found in $PATH' }],
    [['x', 'Command not allowed.'], true, 1006, '', { kind: 'done' }],
    [[], false, 1006, '', { kind: 'failed', code: 1006, reason: 'connection failed' }],
    [[], true, 1008, 'policy', { kind: 'failed', code: 1008, reason: 'policy' }],
  ] as const)('%j open=%s %d', (received, opened, code, reason, want) => {
    expect(classifyEnd(received, opened, code, reason)).toEqual(want);
  });
});

class FakeSocket implements SocketLike {
  onopen: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onclose: ((ev: CloseEvent) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  sent: string[] = [];
  closed: number[] = [];
  send(d: string) {
    this.sent.push(d);
  }
  close(code = 1000) {
    this.closed.push(code);
  }
}

test('runCommand sends the line once open and reports lines then the end once', () => {
  const s = new FakeSocket();
  const lines: string[] = [];
  const ends: RunEnd[] = [];
  const stop = runCommand(() => s, 'ls -l', {
    line: (l, stderr) => lines.push(stderr ? `err:${l}` : l),
    end: (e) => ends.push(e),
  });
  expect(s.sent).toEqual([]);
  s.onopen!(new Event('open'));
  expect(s.sent).toEqual(['ls -l']);
  s.onmessage!({ data: 'one' } as MessageEvent);
  s.onmessage!({ data: '' } as MessageEvent);
  // Standard error comes as binary messages.
  s.onmessage!({ data: new TextEncoder().encode('ls: oops').buffer } as MessageEvent);
  s.onclose!({ code: 1011, reason: 'Internal Server Error', wasClean: true } as CloseEvent);
  stop();
  expect(lines).toEqual(['one', '', 'err:ls: oops']);
  expect(ends).toEqual([{ kind: 'failed', code: 1011, reason: 'Internal Server Error' }]);
  expect(s.closed).toEqual([]);
});

test('stopping a run closes its socket and reports the stop once', () => {
  const s = new FakeSocket();
  const ends: RunEnd[] = [];
  const stop = runCommand(() => s, 'ls', { line: () => {}, end: (e) => ends.push(e) });
  s.onopen!(new Event('open'));
  s.onmessage!({ data: 'partial' } as MessageEvent);
  stop();
  s.onclose!({ code: 1000, reason: '', wasClean: true } as CloseEvent);
  stop();
  expect(s.closed).toEqual([1000]);
  expect(ends).toEqual([{ kind: 'stopped' }]);
});
