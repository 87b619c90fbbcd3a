// The sidebar's operations on the workspace: opening projects and sessions, picking a project
// folder, creating a session, signing in and out. Each reports its failure in the store's error.
import { api } from './api';
import { approvalsAtSignIn, approvalsAtSignOut } from './approvals';
import { appStore, errorText, rememberTaskProject } from './store';
import { discardTerminalFeed } from './terminalFeed';
import type { FileChange, Message, Project, Session, UserInfo } from './types';

const NEW_SESSION_TITLE = '新任务';

function report(failure: unknown): void {
  appStore.getState().set({ error: errorText(failure) });
}

export async function openProject(projectId: string): Promise<void> {
  let sessions: Session[];
  try {
    sessions = (await api.listSessions(projectId)) as Session[];
  } catch (failure) {
    report(failure);
    return;
  }
  appStore.getState().set({
    currentProjectId: projectId,
    currentSessionId: null,
    sessions,
    messages: [],
    events: [],
    fileChanges: [],
    currentTaskId: null,
    terminal: '',
  });
  if (sessions.length > 0) await openSession(sessions[0].id, projectId);
}

export async function openSession(sessionId: string, projectId?: string | null): Promise<void> {
  const project = projectId ?? appStore.getState().currentProjectId;
  if (!project) return;
  try {
    const [messages, taskId] = await Promise.all([
      api.listMessages(sessionId) as Promise<Message[]>,
      api.latestTask(sessionId),
    ]);
    const fileChanges = taskId ? ((await api.listFileChanges(taskId)) as FileChange[]) : [];
    if (taskId) rememberTaskProject(taskId, project);
    appStore.getState().set({
      currentProjectId: project,
      currentSessionId: sessionId,
      currentTaskId: taskId ?? null,
      messages,
      events: [],
      fileChanges,
      terminal: '',
    });
  } catch (failure) {
    report(failure);
  }
}

export async function pickProject(): Promise<void> {
  let picked: Project | null;
  try {
    picked = (await api.pickProject()) as Project | null;
    if (picked === null || picked === undefined) return;
    const projects = (await api.listProjects()) as Project[];
    appStore.getState().set({ projects });
  } catch (failure) {
    report(failure);
    return;
  }
  await openProject(picked.id);
}

export async function createSession(): Promise<void> {
  const { currentProjectId: projectId, sessions } = appStore.getState();
  if (!projectId) return;
  let session: Session;
  try {
    session = (await api.createSession(projectId, NEW_SESSION_TITLE)) as Session;
  } catch (failure) {
    report(failure);
    return;
  }
  appStore.getState().set({ sessions: [session, ...sessions] });
  await openSession(session.id, projectId);
}

// Every sign-in, the kept one at start-up included. The requests of this user's tasks that
// waited while the user was signed out show now, one after another; other users' requests stay
// unseen. The user's tasks that still run are in the store's tasks, each with its session.
export function signIn(user: UserInfo): void {
  const state = appStore.getState();
  state.set({ user, ...approvalsAtSignIn({ ...state, user }) });
}

// The local sign-out goes on whatever logout answers; its failure (a credential vault that could
// not be read, so a kept sign-in may remain) is shown on the sign-in screen.
export async function signOut(): Promise<void> {
  let failure: string | null = null;
  try {
    await api.logout();
  } catch (error) {
    failure = errorText(error);
  }
  const store = appStore.getState();
  // Command output still on its way to the terminal is the signed-out account's.
  discardTerminalFeed();
  // The shown request waits for its user's next sign-in.
  const approvals = approvalsAtSignOut(store);
  store.resetWorkspace();
  store.set({ user: null, models: [], usage: null, ...approvals, error: failure });
}
