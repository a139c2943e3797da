// Long operations the server carries on as tasks: their records as the API
// sends them, what their progress reads, and the calls that follow them.

import type { Api } from './api';
import { formatCount, formatSize } from './format';
import { t } from './i18n';

export const taskKinds = ['copy', 'move', 'delete', 'extract', 'compress'] as const;
export type TaskKind = (typeof taskKinds)[number];
export const taskStates = ['running', 'done', 'failed', 'cancelled', 'interrupted'] as const;
export type TaskState = (typeof taskStates)[number];

export interface Task {
  id: string;
  kind: TaskKind;
  state: TaskState;
  source: string;
  destination: string;
  entriesDone: number;
  entriesTotal: number;
  bytesDone: number;
  bytesTotal: number;
  error: string;
  /** The path the task made, or "". */
  result: string;
  started: string;
  /** "" while it runs. */
  finished: string;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function count(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0;
}

function oneOf<T extends string>(v: unknown, allowed: readonly T[]): T | null {
  return typeof v === 'string' && (allowed as readonly string[]).includes(v) ? (v as T) : null;
}

/** A task record, or null when `raw` is not one (no id, or a kind or state this page does not know). */
export function parseTask(raw: unknown): Task | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const kind = oneOf(r.kind, taskKinds);
  const state = oneOf(r.state, taskStates);
  const id = text(r.id);
  if (!id || !kind || !state) return null;
  return {
    id,
    kind,
    state,
    source: text(r.source),
    destination: text(r.destination),
    entriesDone: count(r.entriesDone),
    entriesTotal: count(r.entriesTotal),
    bytesDone: count(r.bytesDone),
    bytesTotal: count(r.bytesTotal),
    error: text(r.error),
    result: text(r.result),
    started: text(r.started),
    finished: text(r.finished),
  };
}

/** The tasks of a listing answer; records that are not tasks are left out. */
export function parseTaskList(raw: unknown): Task[] {
  const items = raw && typeof raw === 'object' ? (raw as { items?: unknown }).items : null;
  if (!Array.isArray(items)) return [];
  return items.map(parseTask).filter((x): x is Task => x !== null);
}

export function isRunning(task: Pick<Task, 'state'>): boolean {
  return task.state === 'running';
}

/**
 * How far a task is, for a progress bar: bytes when their total is known, else
 * entries; null while neither total is (the bar is indeterminate). A finished
 * task that succeeded is full whatever its counts said last.
 */
export function progressOf(task: Task): { value: number; max: number } | null {
  if (task.state === 'done') return { value: 1, max: 1 };
  if (task.bytesTotal > 0) return { value: Math.min(task.bytesDone, task.bytesTotal), max: task.bytesTotal };
  if (task.entriesTotal > 0) return { value: Math.min(task.entriesDone, task.entriesTotal), max: task.entriesTotal };
  return null;
}

/** The counts a task shows beside its bar: "3 of 10 items · 1 MB of 4 MB", what is known of it. */
export function progressText(task: Task): string {
  const parts: string[] = [];
  if (task.entriesTotal > 0) parts.push(t('taskEntriesOf', { done: formatCount(task.entriesDone), n: task.entriesTotal }));
  else if (task.entriesDone > 0) parts.push(t('taskEntries', { n: task.entriesDone }));
  if (task.bytesTotal > 0) parts.push(t('taskBytesOf', { done: formatSize(task.bytesDone), total: formatSize(task.bytesTotal) }));
  else if (task.bytesDone > 0) parts.push(formatSize(task.bytesDone));
  return parts.join(' · ');
}

/** What a task is doing, in a line: "Copy /a → /b", "Extract /x.zip". */
export function taskTitle(task: Task): string {
  const what = t(`task_${task.kind}`);
  return task.destination ? `${what} ${task.source} → ${task.destination}` : `${what} ${task.source}`;
}

/** The word of a task's state. */
export function stateText(state: TaskState): string {
  return t(`taskState_${state}`);
}

export async function listTasks(api: Api): Promise<Task[]> {
  const res = await api.send('GET', '/api/tasks');
  return parseTaskList(await res.json());
}

/** The task as it is now; throws ApiError 404 once the server forgot it. */
export async function fetchTask(api: Api, id: string): Promise<Task | null> {
  const res = await api.send('GET', `/api/tasks/${encodeURIComponent(id)}`);
  return parseTask(await res.json());
}

/** Cancels a running task, or forgets a finished one. */
export async function dropTask(api: Api, id: string): Promise<void> {
  await api.send('DELETE', `/api/tasks/${encodeURIComponent(id)}`);
}
