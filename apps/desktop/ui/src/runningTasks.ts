// What a page learns of the running tasks when it starts: the program lists the signed-in
// account's tasks that have not ended and the requests they wait for, so that a page loaded while
// tasks run (after its web process ended, say) can still answer and stop them.
import { api } from './api';
import { sameRequest, showNext } from './approvals';
import { appStore, rememberTaskProject } from './store';
import type { RunningTaskInfo, UserInfo } from './types';

// Learns from the program the tasks of `user` (signed in when asked) that have not ended, with the
// requests they wait for: a page that starts while tasks run (its web process ended and it was
// loaded again, say) shows their controls and their requests as the page that started them did.
// An entry the window has already (a task it started, an end it saw meanwhile) is newer than the
// list and stays; a list that answers after another account signed in is not taken.
export async function learnRunningTasks(user: UserInfo): Promise<void> {
  const asking = appStore.getState();
  asking.set({ tasksLoading: asking.tasksLoading + 1 });
  let listed: RunningTaskInfo[] = [];
  try {
    listed = ((await api.listRunningTasks()) as RunningTaskInfo[] | null) ?? [];
  } catch {
    // Nothing learnt: the window goes on with what it knows.
  }
  const state = appStore.getState();
  const loading = { tasksLoading: state.tasksLoading - 1 };
  if (state.user?.id !== user.id) {
    state.set(loading);
    return;
  }
  const tasks = { ...state.tasks };
  const waiting = [...state.waitingApprovals];
  const learnt: RunningTaskInfo[] = [];
  for (const task of listed) {
    if (tasks[task.taskId] !== undefined) continue;
    learnt.push(task);
    tasks[task.taskId] = { accountId: user.id, sessionId: task.sessionId, phase: task.status === 'stopping' ? 'stopping' : 'running', error: null };
    for (const request of task.approvals) {
      const held = (state.approval !== null && sameRequest(state.approval, request)) || waiting.some((other) => sameRequest(other, request));
      if (!held) waiting.push(request);
    }
  }
  state.set({ ...loading, tasks, ...showNext({ ...state, tasks }, waiting, state.approval) });
  for (const task of learnt) rememberTaskProject(task.taskId, task.projectId);
}
