// A task record for tests: a copy from /a to /b, just started, with `over` on top.
import type { Task } from './tasks';

export function taskRecord(over: Partial<Task> = {}): Task {
  return {
    id: 't1',
    kind: 'copy',
    state: 'running',
    source: '/a',
    destination: '/b',
    entriesDone: 0,
    entriesTotal: 0,
    bytesDone: 0,
    bytesTotal: 0,
    error: '',
    result: '',
    started: '2027-01-03T10:00:00Z',
    finished: '',
    ...over,
  };
}
