import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { Api } from './api';
import { Tasks } from './tasks.svelte';
import type { Task } from './tasks';
import { taskRecord } from './tasks.testing';

const task = (id: string, state: Task['state']): Task => taskRecord({ id, state });

/** A server of tasks: each GET of a task answers the next of its states, then 404 once they run out. */
function server(states: Record<string, Task['state'][]>, list: Task[] = []) {
  const calls: string[] = [];
  const fetchFn = async (url: string, init?: RequestInit) => {
    const method = init?.method ?? 'GET';
    calls.push(`${method} ${url}`);
    if (url === '/api/tasks') return Response.json({ items: list });
    const id = decodeURIComponent(url.slice('/api/tasks/'.length));
    if (method === 'DELETE') return new Response(null, { status: 204 });
    const next = states[id]?.shift();
    return next ? Response.json(task(id, next)) : new Response('404 Not Found', { status: 404 });
  };
  return { calls, api: new Api('', { onToken: () => {}, onExpired: () => {} }, fetchFn) };
}

/** Runs the polls until none is waiting. */
async function settle(): Promise<void> {
  for (let i = 0; i < 20 && vi.getTimerCount() > 0; i++) await vi.runOnlyPendingTimersAsync();
}

describe('Tasks', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  test('follows a running task to its end and says so once', async () => {
    const { api, calls } = server({ t1: ['running', 'running', 'done'] });
    const finished: string[] = [];
    const tasks = new Tasks(api, (t) => finished.push(`${t.id} ${t.state}`));
    expect(tasks.follow(task('t1', 'running'))).toBe(true);
    expect(tasks.running).toBe(true);
    await settle();
    expect(tasks.items.map((t) => t.state)).toEqual(['done']);
    expect(finished).toEqual(['t1 done']);
    expect(calls.filter((c) => c === 'GET /api/tasks/t1')).toHaveLength(3);
    expect(vi.getTimerCount()).toBe(0);
  });

  test('an answer that is no task is not followed', () => {
    const tasks = new Tasks(server({}).api, () => {});
    expect(tasks.follow(null)).toBe(false);
    expect(tasks.follow({ id: 'x', kind: 'copy' })).toBe(false);
    expect(tasks.items).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a task the server forgot goes from the list', async () => {
    const { api } = server({ t1: [] });
    const tasks = new Tasks(api, () => {});
    tasks.follow(task('t1', 'running'));
    await settle();
    expect(tasks.items).toEqual([]);
  });

  test('after a reload it polls the running tasks only, and dismissing forgets on the server too', async () => {
    const { api, calls } = server({ r: ['done'] }, [task('r', 'running'), task('f', 'failed')]);
    const tasks = new Tasks(api, () => {});
    await tasks.resume();
    expect(tasks.items.map((t) => t.id).sort()).toEqual(['f', 'r']);
    expect(vi.getTimerCount()).toBe(1);
    await settle();
    expect(calls).not.toContain('GET /api/tasks/f');
    await tasks.dismiss('f');
    expect(tasks.items.map((t) => t.id)).toEqual(['r']);
    expect(calls).toContain('DELETE /api/tasks/f');
  });

  test('cancel asks the server, then shows how the task ended', async () => {
    const { api, calls } = server({ t1: ['cancelled'] });
    const tasks = new Tasks(api, () => {});
    tasks.follow(task('t1', 'running'));
    await tasks.cancel('t1');
    expect(calls).toEqual(['DELETE /api/tasks/t1', 'GET /api/tasks/t1']);
    expect(tasks.items.map((t) => t.state)).toEqual(['cancelled']);
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a page that goes away stops polling', () => {
    const tasks = new Tasks(server({}).api, () => {});
    tasks.follow(task('t1', 'running'));
    tasks.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });
});
