import { afterEach, describe, expect, test } from 'vitest';
import { setLocale } from './i18n';
import { parseTask, parseTaskList, progressOf, progressText, taskTitle, type Task } from './tasks';
import { taskRecord } from './tasks.testing';

const base: Task = taskRecord();
const task = (over: Partial<Task>): Task => taskRecord(over);

describe('parseTask', () => {
  const cases: [string, unknown, Task | null][] = [
    ['a whole record', { ...base }, base],
    ['missing counts read as 0, missing texts as ""', { id: 't1', kind: 'copy', state: 'running' }, task({ source: '', destination: '', started: '' })],
    ['negative and non-numeric counts read as 0', { ...base, bytesDone: -5, entriesTotal: '7' }, base],
    ['an unknown kind', { ...base, kind: 'shred' }, null],
    ['an unknown state', { ...base, state: 'paused' }, null],
    ['no id', { ...base, id: '' }, null],
    ['a number as id', { ...base, id: 7 }, null],
    ['not an object', 'task', null],
    ['null', null, null],
  ];
  test.each(cases)('%s', (_name, raw, want) => {
    expect(parseTask(raw)).toEqual(want);
  });

  test('a listing keeps the tasks in order and drops what is not one', () => {
    const list = parseTaskList({ items: [{ ...base, id: 'x' }, { id: 'bad' }, { ...base, id: 'y', state: 'done' }] });
    expect(list.map((x) => x.id)).toEqual(['x', 'y']);
    expect(parseTaskList({ items: null })).toEqual([]);
    expect(parseTaskList(null)).toEqual([]);
  });
});

describe('progressOf', () => {
  const cases: [string, Partial<Task>, { value: number; max: number } | null][] = [
    ['no totals yet: indeterminate', {}, null],
    ['counts without totals: still indeterminate', { entriesDone: 4, bytesDone: 100 }, null],
    ['bytes when their total is known', { bytesDone: 25, bytesTotal: 100, entriesDone: 9, entriesTotal: 10 }, { value: 25, max: 100 }],
    ['entries when only theirs is', { entriesDone: 3, entriesTotal: 10 }, { value: 3, max: 10 }],
    ['never past the total', { bytesDone: 120, bytesTotal: 100 }, { value: 100, max: 100 }],
    ['done is full whatever it counted last', { state: 'done', bytesDone: 10, bytesTotal: 100 }, { value: 1, max: 1 }],
    ['done without totals is full too', { state: 'done' }, { value: 1, max: 1 }],
    ['failed keeps where it stopped', { state: 'failed', entriesDone: 2, entriesTotal: 5 }, { value: 2, max: 5 }],
  ];
  test.each(cases)('%s', (_name, over, want) => {
    expect(progressOf(task(over))).toEqual(want);
  });
});

describe('texts', () => {
  afterEach(() => setLocale('en'));

  const cases: [string, Partial<Task>, string][] = [
    ['nothing known', {}, ''],
    ['entries of a total', { entriesDone: 3, entriesTotal: 10 }, '3 of 10 items'],
    ['entries without a total', { entriesDone: 3 }, '3 items'],
    ['bytes of a total', { bytesDone: 1024, bytesTotal: 4096 }, '1 KB of 4 KB'],
    ['bytes without a total', { bytesDone: 2048 }, '2 KB'],
    ['both', { entriesDone: 1, entriesTotal: 2, bytesDone: 512, bytesTotal: 1024 }, '1 of 2 items · 512 B of 1 KB'],
  ];
  test.each(cases)('progress text: %s', (_name, over, want) => {
    expect(progressText(task(over))).toBe(want);
  });

  test.each([
    [task({}), 'Copy /a → /b'],
    [task({ kind: 'extract', source: '/x.zip', destination: '' }), 'Extract /x.zip'],
    [task({ kind: 'delete', source: '/old', destination: '' }), 'Delete /old'],
  ])('title of %#', (tk, want) => {
    expect(taskTitle(tk)).toBe(want);
  });

  test('titles follow the locale', () => {
    setLocale('de');
    expect(taskTitle(task({ kind: 'move' }))).toBe('Verschieben /a → /b');
  });
});
