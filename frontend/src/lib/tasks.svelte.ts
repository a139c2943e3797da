// The tasks the file view follows: those the server took on for this user,
// polled while they run, until the user dismisses them.

import { ApiError, type Api } from './api';
import { dropTask, fetchTask, isRunning, listTasks, parseTask, type Task } from './tasks';

// Often enough that a bar moves smoothly to the eye, rarely enough that a
// dozen running tasks cost the server a few requests a second.
const pollMs = 500;
// A poll that failed for another reason than the task being gone waits longer
// before it asks again, so an unreachable server is not hammered.
const retryMs = 3000;

export class Tasks {
  items = $state<Task[]>([]);
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  private disposed = false;

  constructor(
    private readonly api: Api,
    /** A task this page followed came to an end (the listing may have changed). */
    private readonly onFinished: (task: Task) => void,
  ) {}

  get running(): boolean {
    return this.items.some(isRunning);
  }

  /** Picks up the user's tasks, as after a reload; a server without tasks has none. */
  async resume(): Promise<void> {
    let list: Task[];
    try {
      list = await listTasks(this.api);
    } catch {
      return;
    }
    for (const task of list) this.upsert(task);
  }

  /** Follows the task an answer of 202 carried; false when `raw` is not a task. */
  follow(raw: unknown): boolean {
    const task = parseTask(raw);
    if (!task) return false;
    this.upsert(task);
    return true;
  }

  private upsert(task: Task): void {
    const i = this.items.findIndex((x) => x.id === task.id);
    if (i < 0) this.items = [task, ...this.items];
    else this.items[i] = task;
    if (isRunning(task)) this.schedule(task.id, pollMs);
  }

  private schedule(id: string, ms: number): void {
    if (this.disposed || this.timers.has(id)) return;
    this.timers.set(
      id,
      setTimeout(() => {
        this.timers.delete(id);
        void this.poll(id);
      }, ms),
    );
  }

  private async poll(id: string): Promise<void> {
    let next: Task | null;
    try {
      next = await fetchTask(this.api, id);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) this.forget(id);
      else this.schedule(id, retryMs);
      return;
    }
    const i = this.items.findIndex((x) => x.id === id);
    if (!next || i < 0) return;
    this.items[i] = next;
    if (isRunning(next)) this.schedule(id, pollMs);
    else this.onFinished(next);
  }

  private forget(id: string): void {
    clearTimeout(this.timers.get(id));
    this.timers.delete(id);
    this.items = this.items.filter((x) => x.id !== id);
  }

  /** Asks the server to stop a running task; the next poll shows how it ended. */
  async cancel(id: string): Promise<void> {
    try {
      await dropTask(this.api, id);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) {
        this.forget(id);
        return;
      }
      throw e;
    }
    clearTimeout(this.timers.get(id));
    this.timers.delete(id);
    await this.poll(id);
  }

  /** Forgets a finished task, here and on the server. */
  async dismiss(id: string): Promise<void> {
    this.forget(id);
    try {
      await dropTask(this.api, id);
    } catch {
      // Gone already, or the server keeps it an hour anyway: the page forgot it.
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }
}
