// Which approval request the window shows. A request is shown only to the account whose sign-in
// started its task, one at a time, oldest first: the others wait in `waitingApprovals` for their
// turn (the shown one answered or its task ended), for their account's sign-in, or for the
// window to know whose task it is. No request of the signed-in account is ever dropped while
// its task waits.
import { appStore } from './store';
import type { AppFields, AppState } from './store';
import { ownTask } from './tasks';
import type { ApprovalRequest } from './types';

// Whether two requests are the same call of the same task.
export const sameRequest = (a: ApprovalRequest, b: ApprovalRequest) => a.taskId === b.taskId && a.callId === b.callId;

// The fields that show the oldest waiting request of the signed-in account when none is shown.
export function showNext(state: AppFields, waiting: ApprovalRequest[], shown: ApprovalRequest | null): Partial<AppFields> {
  if (shown !== null) return { approval: shown, waitingApprovals: waiting };
  const next = waiting.find((request) => ownTask(state, request.taskId) !== null) ?? null;
  return { approval: next, waitingApprovals: next === null ? waiting : waiting.filter((request) => request !== next) };
}

// "approval-request": waits its turn (a repeat of a waiting request takes its place).
export function receiveApprovalRequest(request: ApprovalRequest): void {
  const state = appStore.getState();
  if (state.approval !== null && sameRequest(state.approval, request)) {
    state.set({ approval: request });
    return;
  }
  const waiting = [...state.waitingApprovals.filter((held) => !sameRequest(held, request)), request];
  state.set(showNext(state, waiting, state.approval));
}

// Shows the oldest waiting request of the signed-in account when none is shown (a start has
// answered, so the window now knows whose task an earlier request was).
export function showWaitingApproval(): void {
  const state = appStore.getState();
  if (state.approval === null) state.set(showNext(state, state.waitingApprovals, null));
}

// The shown request was answered: the next one shows, unless another shows already.
export function approvalAnswered(request: ApprovalRequest): void {
  const state = appStore.getState();
  const shown = state.approval;
  if (shown === null || !sameRequest(shown, request)) return;
  state.set(showNext(state, state.waitingApprovals, null));
}

// The store's approval fields for a sign-in (with the state that already holds the new user):
// the oldest waiting request of the user's tasks shows.
export function approvalsAtSignIn(state: AppState): Partial<AppFields> {
  const waiting = approvalsAtSignOut(state).waitingApprovals ?? state.waitingApprovals;
  return showNext(state, waiting, null);
}

// The store's approval fields for a sign-out: the shown request waits, first, for its
// account's next sign-in.
export function approvalsAtSignOut(state: AppState): Partial<AppFields> {
  if (state.approval === null) return {};
  const shown = state.approval;
  return { approval: null, waitingApprovals: [shown, ...state.waitingApprovals.filter((held) => !sameRequest(held, shown))] };
}

// The fields for the end of task `taskId`: its requests no longer wait, and when the shown one
// was its, the next one shows.
export function forgetTaskApprovals(state: AppFields, taskId: string | undefined): Partial<AppFields> {
  const waiting = state.waitingApprovals.filter((request) => request.taskId !== taskId);
  const shown = state.approval !== null && state.approval.taskId === taskId ? null : state.approval;
  return showNext(state, waiting, shown);
}
