// `appStore`: the interface's one state store. Every piece of state that more than one component
// needs lives here; nothing is saved, each start begins from the initial values.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { useShallow } from 'zustand/react/shallow';

import type {
  ApprovalRequest,
  EventEnvelope,
  FileChange,
  Message,
  ModelInfo,
  Project,
  Session,
  UsageInfo,
  UserInfo,
} from './types';

export const MAX_EVENTS = 300;
// The kept events hold at most this many characters together (their texts, keys included), so
// that a few long payloads (the run forwards each within 4 MiB) cannot fill the page's memory.
export const MAX_EVENT_CHARS = 8 * 1024 * 1024;
export const MAX_TERMINAL_CHARS = 100000;

// A task that this window started: the account whose sign-in started it (null while the window
// has not heard yet whose task an end it received belongs to), its session, and its phase; an
// end keeps its error text.
export interface WindowTask {
  accountId: string | null;
  sessionId: string | null;
  phase: 'running' | 'stopping' | 'ended';
  error: string | null;
}

export interface AppFields {
  user: UserInfo | null;
  projects: Project[];
  sessions: Session[];
  messages: Message[];
  events: EventEnvelope[];
  fileChanges: FileChange[];
  models: ModelInfo[];
  usage: UsageInfo | null;
  currentProjectId: string | null;
  currentSessionId: string | null;
  currentTaskId: string | null;
  approval: ApprovalRequest | null;
  terminal: string;
  error: string | null;
  // The tasks of this window by id; they outlive a sign-out, each under its own account.
  tasks: Record<string, WindowTask>;
  // The sessions of starts that have not answered yet, one entry per start.
  startingSessions: string[];
  // Task id -> id of the project the task works in (tasks this window started or opened). A
  // task's file changes are shown and undone only while its own project is open.
  taskProjects: Record<string, string>;
  // Requests not shown, oldest first: each waits for its turn, for its account's sign-in, or for
  // the window to know whose task it is.
  waitingApprovals: ApprovalRequest[];
  // Asks for the running tasks that have not answered yet: the ends of tasks that the window does
  // not know are kept meanwhile (the answer may list such a task).
  tasksLoading: number;
}

export interface AppActions {
  set: (partial: Partial<AppFields>) => void;
  appendEvent: (envelope: EventEnvelope) => void;
  appendTerminal: (text: string) => void;
  resetWorkspace: () => void;
}

export type AppState = AppFields & AppActions;

export const initialFields: AppFields = {
  user: null,
  projects: [],
  sessions: [],
  messages: [],
  events: [],
  fileChanges: [],
  models: [],
  usage: null,
  currentProjectId: null,
  currentSessionId: null,
  currentTaskId: null,
  approval: null,
  terminal: '',
  error: null,
  tasks: {},
  startingSessions: [],
  taskProjects: {},
  waitingApprovals: [],
  tasksLoading: 0,
};

// The size of each envelope the store has taken, measured once.
const eventChars = new WeakMap<EventEnvelope, number>();

// The characters an envelope holds: its texts and keys, and a few for every other value. The walk
// keeps its own stack, as a payload may be deeply nested; the envelope is only read (it may be frozen).
export function envelopeChars(envelope: EventEnvelope): number {
  const known = eventChars.get(envelope);
  if (known !== undefined) return known;
  let total = envelope.type.length + envelope.taskId.length + envelope.sessionId.length + envelope.requestId.length + 48;
  const pending: unknown[] = [envelope.payload];
  while (pending.length > 0) {
    const value = pending.pop();
    if (typeof value === 'string') {
      total += value.length + 2;
    } else if (Array.isArray(value)) {
      total += 2;
      for (const item of value) pending.push(item);
    } else if (value !== null && typeof value === 'object') {
      total += 2;
      for (const [key, item] of Object.entries(value)) {
        total += key.length + 3;
        pending.push(item);
      }
    } else {
      total += 8;
    }
  }
  eventChars.set(envelope, total);
  return total;
}

// The newest of `events` that fit beside `envelope` within MAX_EVENTS and MAX_EVENT_CHARS, then
// `envelope`, which is kept even when it alone is over the budget.
function keptEvents(events: EventEnvelope[], envelope: EventEnvelope): EventEnvelope[] {
  let chars = envelopeChars(envelope);
  let first = events.length;
  const lowest = Math.max(0, events.length - (MAX_EVENTS - 1));
  while (first > lowest && chars + envelopeChars(events[first - 1]) <= MAX_EVENT_CHARS) {
    first -= 1;
    chars += envelopeChars(events[first]);
  }
  return [...events.slice(first), envelope];
}

export const appStore = createStore<AppState>()((setState) => ({
  ...initialFields,
  set: (partial) => setState(partial),
  appendEvent: (envelope) => setState((state) => ({ events: keptEvents(state.events, envelope) })),
  appendTerminal: (text) =>
    setState((state) => {
      // The newest MAX_TERMINAL_CHARS characters of the old text and the new, cut before they are
      // joined: no text longer than the cap is built.
      if (text.length >= MAX_TERMINAL_CHARS) return { terminal: text.slice(-MAX_TERMINAL_CHARS) };
      const keep = MAX_TERMINAL_CHARS - text.length;
      const old = state.terminal;
      return { terminal: (old.length > keep ? old.slice(-keep) : old) + text };
    }),
  resetWorkspace: () =>
    setState({
      sessions: [],
      messages: [],
      events: [],
      fileChanges: [],
      currentProjectId: null,
      currentSessionId: null,
      currentTaskId: null,
      approval: null,
      terminal: '',
      error: null,
    }),
}));

// Reads the store in a component; renders again when the selected value changes (by identity).
export function useAppStore<T>(selector: (state: AppState) => T): T {
  return useStore(appStore, selector);
}

// The named fields, for the views that render from several of them: the view renders again only
// when one of these fields changes (each compared by identity), not on every change of the store.
export function useStoreFields<K extends keyof AppState>(...keys: K[]): Pick<AppState, K> {
  return useStore(
    appStore,
    useShallow((state: AppState) => {
      const picked = {} as Pick<AppState, K>;
      for (const key of keys) picked[key] = state[key];
      return picked;
    }),
  );
}

// Notes the project that a task works in (a task started here, or the latest task of a session
// opened here).
export function rememberTaskProject(taskId: string, projectId: string): void {
  const { taskProjects, set } = appStore.getState();
  if (taskProjects[taskId] !== projectId) set({ taskProjects: { ...taskProjects, [taskId]: projectId } });
}

// The file changes that the open project may show and undo: those of its own tasks.
export function changesOfOpenProject(state: Pick<AppFields, 'fileChanges' | 'taskProjects' | 'currentProjectId'>): FileChange[] {
  const { fileChanges, taskProjects, currentProjectId } = state;
  if (currentProjectId === null) return [];
  const own = fileChanges.filter((change) => taskProjects[change.taskId] === currentProjectId);
  return own.length === fileChanges.length ? fileChanges : own;
}

// The text that a component shows for a failure: an error raised in the page gives its message,
// anything else (a failed command's native error text) its text form.
export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}
