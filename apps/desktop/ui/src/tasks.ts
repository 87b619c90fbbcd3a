// The window's tasks, each under its own id: the account whose sign-in started it, its session,
// and whether it runs, is being stopped or has ended. An event changes only its own task's entry;
// the open session's controls follow the signed-in account's tasks of that session, so one task's
// end changes nothing of another's, and another account's task offers nothing.
import { appStore } from './store';
import type { AppFields, WindowTask } from './store';
import type { EventEnvelope, TaskState, UserInfo } from './types';

// Ended tasks whose start had not answered yet are kept until it does, at most this many.
const MAX_UNCLAIMED_ENDS = 32;

// The task's entry when the signed-in account started it.
export function ownTask(state: Pick<AppFields, 'tasks' | 'user'>, taskId: string | undefined | null): WindowTask | null {
  if (taskId === undefined || taskId === null || state.user === null) return null;
  const task = state.tasks[taskId];
  return task !== undefined && task.accountId === state.user.id ? task : null;
}

// The ids of the signed-in account's tasks of the open session that have not ended, oldest first.
export function sessionTaskIds(state: AppFields): string[] {
  const sessionId = state.currentSessionId;
  if (sessionId === null) return [];
  return Object.keys(state.tasks).filter((id) => {
    const task = ownTask(state, id);
    return task !== null && task.sessionId === sessionId && task.phase !== 'ended';
  });
}

// The state that the open session's controls show: running while a start in it has not
// answered or one of its own tasks runs, stopping while its tasks are only being stopped.
export function openTaskState(state: AppFields): TaskState {
  if (state.currentSessionId !== null && state.startingSessions.includes(state.currentSessionId)) return 'running';
  const phases = sessionTaskIds(state).map((id) => state.tasks[id].phase);
  if (phases.includes('running')) return 'running';
  return phases.includes('stopping') ? 'stopping' : 'idle';
}

// The events that the window shows: those of the signed-in account's tasks (of the open session,
// when `inOpenSession`).
export function shownEvents(
  state: Pick<AppFields, 'events' | 'tasks' | 'user' | 'currentSessionId'>,
  inOpenSession: boolean,
): EventEnvelope[] {
  return state.events.filter((event) => {
    const task = ownTask(state, event.taskId);
    return task !== null && (!inOpenSession || task.sessionId === state.currentSessionId);
  });
}

function removeOne(list: string[], value: string): string[] {
  const at = list.indexOf(value);
  return at < 0 ? list : [...list.slice(0, at), ...list.slice(at + 1)];
}

// A start in `sessionId` was asked for.
export function taskStarting(sessionId: string): void {
  const state = appStore.getState();
  state.set({ startingSessions: [...state.startingSessions, sessionId] });
}

// The start in `sessionId` failed.
export function startFailed(sessionId: string): void {
  const state = appStore.getState();
  state.set({ startingSessions: removeOne(state.startingSessions, sessionId) });
}

// The start in `sessionId` by `user` (signed in when it was asked for) answered with `taskId`.
// A task that ended before the answer came is recorded as ended, its error shown if it is the
// signed-in account's task of the open session.
export function taskStarted(taskId: string, sessionId: string, user: UserInfo | null): void {
  const state = appStore.getState();
  const startingSessions = removeOne(state.startingSessions, sessionId);
  if (user === null) {
    state.set({ startingSessions });
    return;
  }
  const ended = state.tasks[taskId];
  const task: WindowTask = {
    accountId: user.id,
    sessionId,
    phase: ended?.phase === 'ended' ? 'ended' : 'running',
    error: ended?.error ?? null,
  };
  const shows = task.phase === 'ended' && state.user?.id === user.id && state.currentSessionId === sessionId;
  state.set({ startingSessions, tasks: { ...state.tasks, [taskId]: task }, ...(shows ? { error: task.error } : {}) });
}

// Stops were asked for these tasks.
export function tasksStopping(taskIds: string[]): void {
  const state = appStore.getState();
  const tasks = { ...state.tasks };
  for (const id of taskIds) if (tasks[id] !== undefined && tasks[id].phase === 'running') tasks[id] = { ...tasks[id], phase: 'stopping' };
  state.set({ tasks });
}

// The program did not take the stop of `taskId` (its run had not registered yet, say): a task
// still being stopped runs on, and its stop can be asked for again.
export function stopRefused(taskId: string): void {
  const state = appStore.getState();
  const task = state.tasks[taskId];
  if (task === undefined || task.phase !== 'stopping') return;
  state.set({ tasks: { ...state.tasks, [taskId]: { ...task, phase: 'running' } } });
}

// The fields for the end of task `taskId` (a final event or a runtime error) with its error
// text: its entry ends, and the error shows only for the signed-in account's task of the open
// session. The end of a task the window does not know is kept only while a start or the list of
// running tasks has not answered (it may be that start's task, or listed as still running).
export function taskEndFields(state: AppFields, taskId: string | undefined, error: string | null): Partial<AppFields> {
  if (taskId === undefined) return {};
  const known = state.tasks[taskId];
  if (known === undefined && state.startingSessions.length === 0 && state.tasksLoading === 0) return {};
  const tasks = { ...state.tasks };
  if (known === undefined) {
    const unclaimed = Object.keys(tasks).filter((id) => tasks[id].accountId === null);
    for (const id of unclaimed.slice(0, Math.max(0, unclaimed.length - MAX_UNCLAIMED_ENDS + 1))) delete tasks[id];
  }
  tasks[taskId] = { accountId: known?.accountId ?? null, sessionId: known?.sessionId ?? null, phase: 'ended', error };
  const own = ownTask(state, taskId);
  const shows = own !== null && own.sessionId === state.currentSessionId;
  return { tasks, ...(shows ? { error } : {}) };
}
