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
};

export const appStore = createStore<AppState>()((setState) => ({
  ...initialFields,
  set: (partial) => setState(partial),
  appendEvent: (envelope) =>
    setState((state) => ({ events: [...state.events.slice(-(MAX_EVENTS - 1)), envelope] })),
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
