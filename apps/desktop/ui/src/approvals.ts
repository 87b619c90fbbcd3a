// Which approval request the window shows. A request is shown only to the account whose sign-in
// started its task; one that arrives while that account is not signed in (or before the window
// knows whose task it is) waits in `waitingApprovals` and is shown when its account signs in.
// A newer request of the signed-in account replaces the shown one; the replaced one is not
// shown again.
import { appStore } from './store';
import type { AppFields, AppState } from './store';
import type { ApprovalRequest, UserInfo } from './types';

const sameRequest = (a: ApprovalRequest, b: ApprovalRequest) => a.taskId === b.taskId && a.callId === b.callId;

// True when the signed-in account started the request's task.
function shownTo(state: AppState, request: ApprovalRequest): boolean {
  const account = state.taskAccounts[request.taskId];
  return account !== undefined && state.user !== null && account === state.user.id;
}

// "approval-request": shown when it belongs to the signed-in account, otherwise kept waiting.
export function receiveApprovalRequest(request: ApprovalRequest): void {
  const state = appStore.getState();
  if (shownTo(state, request)) {
    state.set({ approval: request });
    return;
  }
  state.set({ waitingApprovals: [...state.waitingApprovals.filter((held) => !sameRequest(held, request)), request] });
}

// The start of a task by the signed-in `user` (whose sign-in started it), once its id is known.
// A request of the task that came before its id shows now.
export function rememberTaskAccount(taskId: string, user: UserInfo | null): void {
  if (user === null) return;
  const state = appStore.getState();
  state.set({ taskAccounts: { ...state.taskAccounts, [taskId]: user.id } });
  const now = appStore.getState();
  if (now.user?.id !== user.id) return;
  const waiting = now.waitingApprovals.filter((request) => request.taskId === taskId).at(-1);
  if (waiting === undefined) return;
  now.set({ approval: waiting, waitingApprovals: now.waitingApprovals.filter((request) => request.taskId !== taskId) });
}

// The store's approval fields for a sign-in of `user`: a request shown before goes back to
// waiting, and the newest waiting request of the user's own tasks is shown (it replaces the older
// ones of those tasks).
export function approvalsAtSignIn(state: AppState, user: UserInfo): Partial<AppFields> {
  const waiting = approvalsAtSignOut(state).waitingApprovals ?? state.waitingApprovals;
  const mine = (request: ApprovalRequest) => state.taskAccounts[request.taskId] === user.id;
  const newest = waiting.filter(mine).at(-1) ?? null;
  return { approval: newest, waitingApprovals: newest === null ? waiting : waiting.filter((request) => !mine(request)) };
}

// The store's approval fields for a sign-out: the shown request waits for its account's next
// sign-in.
export function approvalsAtSignOut(state: AppState): Partial<AppFields> {
  if (state.approval === null) return {};
  const shown = state.approval;
  return { approval: null, waitingApprovals: [...state.waitingApprovals.filter((held) => !sameRequest(held, shown)), shown] };
}

// The end of task `taskId` (a final event or a runtime error): its requests no longer wait. The
// shown request closes only when it is that task's.
export function forgetTaskApprovals(taskId: string | undefined): Partial<AppFields> {
  const state = appStore.getState();
  const accounts = { ...state.taskAccounts };
  if (taskId !== undefined) delete accounts[taskId];
  return {
    approval: state.approval !== null && state.approval.taskId === taskId ? null : state.approval,
    waitingApprovals: state.waitingApprovals.filter((request) => request.taskId !== taskId),
    taskAccounts: accounts,
  };
}
