// The root of the interface: stores the service URL, restores a kept sign-in, loads the workspace
// once somebody is signed in, holds the window-wide event subscriptions and shows either the
// sign-in screen or the workspace.
import { useEffect } from 'react';

import { api } from './api';
import { ApprovalDialog } from './ApprovalDialog';
import { AuthScreen } from './AuthScreen';
import { Conversation } from './Conversation';
import { Inspector } from './Inspector';
import { learnRunningTasks } from './runningTasks';
import { builtinServerUrl } from './serverUrl';
import { Sidebar } from './Sidebar';
import { appStore, errorText, useAppStore } from './store';
import type { AuthResponse, ModelInfo, Project, UsageInfo } from './types';
import { UpdateDialog } from './UpdateDialog';
import { subscribeWindowEvents } from './windowEvents';
import { signIn } from './workspace';

// Start-up: the URL first, then the kept sign-in; any failure leaves the sign-in screen.
export async function startUp(): Promise<void> {
  try {
    await api.setServerUrl(builtinServerUrl);
    const restored = (await api.restoreLogin()) as AuthResponse | null;
    if (restored !== null && restored !== undefined) signIn(restored.user);
  } catch {
    // Nothing is shown: the sign-in screen is the visible result.
  }
}

// The load after a sign-in (the kept one at start-up included): the user's running tasks with
// the requests they wait for, learnt from the program on their own, and the combined load: all
// three results, or the first failure's text. A project list that the sidebar stored meanwhile
// (after a pick) is newer than the load's, which was read before the pick while the models and
// the usage came from the service, and stays.
export async function loadWorkspace(): Promise<void> {
  const { user } = appStore.getState();
  if (user !== null) void learnRunningTasks(user);
  const shownProjects = appStore.getState().projects;
  try {
    const [projects, models, usage] = await Promise.all([
      api.listProjects() as Promise<Project[]>,
      api.listModels() as Promise<ModelInfo[]>,
      api.getUsage() as Promise<UsageInfo>,
    ]);
    const newer = appStore.getState().projects !== shownProjects;
    appStore.getState().set({ ...(newer ? {} : { projects }), models, usage, error: null });
  } catch (failure) {
    appStore.getState().set({ error: errorText(failure) });
  }
}

export function App() {
  const user = useAppStore((state) => state.user);

  useEffect(() => {
    void startUp();
  }, []);

  useEffect(() => subscribeWindowEvents(), []);

  useEffect(() => {
    if (user !== null) void loadWorkspace();
  }, [user]);

  return (
    <>
      {user !== null ? (
        <main className="app-shell">
          <Sidebar />
          <Conversation />
          <Inspector />
          <ApprovalDialog />
        </main>
      ) : (
        <AuthScreen />
      )}
      <UpdateDialog />
    </>
  );
}
