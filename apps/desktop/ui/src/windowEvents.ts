// The window-wide event handlers: every task's events, approval requests, file changes and
// command output land in the store, whichever session or project is open. The end of a task
// changes only that task's entry; file changes and command output of a task that the signed-in
// account did not start are not taken.
import { api } from './api';
import { forgetTaskApprovals, receiveApprovalRequest } from './approvals';
import { appStore, MAX_TERMINAL_CHARS } from './store';
import type { AppFields } from './store';
import { subscribe } from './subscribe';
import { ownTask, taskEndFields } from './tasks';
import { feedTerminal } from './terminalFeed';
import { isObject } from './types';
import type { ApprovalRequest, EventEnvelope, FileChange, Message, UsageInfo } from './types';

const FINAL_EVENT_TYPES = new Set(['task.completed', 'task.failed', 'task.stopped']);
const TASK_FAILED_TEXT = '任务执行失败';

// An error value as the banner shows it: a text as it stands, a number or boolean in its text
// form, and an object or list as its JSON text, since the plain text form of an object reads
// "[object Object]" and that of a list loses its brackets and the members of nested objects.
function asText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') return JSON.stringify(value);
  return String(value);
}

// The error member of a payload as text, or null when the payload carries none.
function payloadError(payload: unknown): string | null {
  if (!isObject(payload)) return null;
  const error = payload.error;
  return error === undefined || error === null ? null : asText(error);
}

// Whether the window knows `taskId` as a task of an account other than the signed-in one.
function anotherAccountsTask(state: AppFields, taskId: string | undefined): boolean {
  const task = taskId === undefined ? undefined : state.tasks[taskId];
  return state.user !== null && task !== undefined && task.accountId !== null && task.accountId !== state.user.id;
}

export function onAgentEvent(envelope: EventEnvelope): void {
  const store = appStore.getState();
  // Another account's events are shown to nobody here: kept, they would only push the signed-in
  // account's own out of the events the window keeps.
  if (!anotherAccountsTask(store, envelope.taskId)) store.appendEvent(envelope);
  if (!FINAL_EVENT_TYPES.has(envelope.type)) return;
  const error = envelope.type === 'task.failed' ? (payloadError(envelope.payload) ?? TASK_FAILED_TEXT) : null;
  endTask(envelope.taskId, error);

  const sessionId = appStore.getState().currentSessionId;
  if (sessionId) {
    void (async () => {
      const messages = (await api.listMessages(sessionId)) as Message[];
      // A list that arrives after another session was opened belongs to the earlier one.
      if (appStore.getState().currentSessionId === sessionId) appStore.getState().set({ messages });
    })().catch(() => {});
  }
  void (async () => {
    const usage = (await api.getUsage()) as UsageInfo;
    appStore.getState().set({ usage });
  })().catch(() => {});
}

export function onApprovalRequest(request: ApprovalRequest): void {
  receiveApprovalRequest(request);
}

// The end of task `taskId` with its error text (null: none).
function endTask(taskId: string | undefined, error: string | null): void {
  const state = appStore.getState();
  state.set({ ...taskEndFields(state, taskId, error), ...forgetTaskApprovals(state, taskId) });
}

// The changes of the signed-in account's task of the open project replace the shown ones; a task
// of another project (one still running after the user opened another) changes nothing, and
// neither does a list that arrives after another project was opened.
export function onFileChanged(payload: { taskId: string }): void {
  const state = appStore.getState();
  if (ownTask(state, payload.taskId) === null) return;
  const projectId = state.taskProjects[payload.taskId];
  if (projectId === undefined || projectId !== state.currentProjectId) return;
  void (async () => {
    const fileChanges = (await api.listFileChanges(payload.taskId)) as FileChange[];
    if (appStore.getState().currentProjectId === projectId) appStore.getState().set({ fileChanges });
  })().catch(() => {});
}

export function onCommandOutput(payload: { stream: string; line: string; taskId?: string }): void {
  if (ownTask(appStore.getState(), payload.taskId) === null) return;
  // The terminal shows the newest MAX_TERMINAL_CHARS characters: of a line longer than that,
  // only what it keeps goes on (the same text on screen, without copying the rest around).
  const { line } = payload;
  if (line.length >= MAX_TERMINAL_CHARS - 1) {
    feedTerminal(`${line.slice(line.length - (MAX_TERMINAL_CHARS - 1))}\n`);
    return;
  }
  const text = payload.stream === 'stderr' ? `[err] ${line}\n` : `${line}\n`;
  feedTerminal(text);
}

export function onAgentRuntimeError(payload: { error: unknown; taskId?: string }): void {
  endTask(payload.taskId, payloadError(payload) ?? TASK_FAILED_TEXT);
}

// Makes the five window-wide subscriptions; returns the clean-up that stops all of them.
export function subscribeWindowEvents(): () => void {
  const stops = [
    subscribe<EventEnvelope>('agent-event', onAgentEvent),
    subscribe<ApprovalRequest>('approval-request', onApprovalRequest),
    subscribe<{ taskId: string }>('file-changed', onFileChanged),
    subscribe<{ stream: string; line: string; taskId?: string }>('command-output', onCommandOutput),
    subscribe<{ error: unknown; taskId?: string }>('agent-runtime-error', onAgentRuntimeError),
  ];
  return () => stops.forEach((stop) => stop());
}
