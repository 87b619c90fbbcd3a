// @vitest-environment jsdom
// Which request the window shows, across sign-ins and tasks that share a call id: only the
// account whose sign-in started a task sees its request, a request that waited while its account
// was away shows at that account's next sign-in, and an answer names the task it was given to.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from './App';
import { showWaitingApproval } from './approvals';
import { Conversation } from './Conversation';
import { appStore, initialFields } from './store';
import type { WindowTask } from './store';
import { taskStarted } from './tasks';
import { deferred, installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { FakeShell } from './testing/fakeShell';
import type { ApprovalRequest } from './types';

const userA = { id: 'ua', email: 'a@example.com', status: 'active', role: 'user', created_at: '2026-01-01T00:00:00+00:00' };
const userB = { ...userA, id: 'ub', email: 'b@example.com' };
const users: Record<string, typeof userA> = { [userA.email]: userA, [userB.email]: userB };

const request = (taskId: string, callId: string, projectPath: string): ApprovalRequest => ({
  callId,
  taskId,
  toolName: 'write_file',
  arguments: { path: `${taskId}.txt` },
  risk: 'medium',
  reason: 'writes a file',
  projectPath,
});
// Running tasks of this window, each of the given account.
const owned = (accounts: Record<string, string>): Record<string, WindowTask> =>
  Object.fromEntries(Object.entries(accounts).map(([taskId, accountId]) => [taskId, { accountId, sessionId: 's', phase: 'running', error: null }]));
const envelope = (type: string, taskId: string) => ({
  version: 1, type, taskId, sessionId: 's', requestId: 'r', sequence: 1, timestamp: '2026-01-01T00:00:00Z', payload: {},
});

beforeEach(() => appStore.setState({ ...initialFields }));
afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function mount(): Promise<{ shell: FakeShell; container: HTMLElement }> {
  const shell = installFakeShell({
    restore_login: () => null,
    login: ({ email }) => ({ access_token: 'a', refresh_token: 'r', expires_in: 1, user: users[email as string] }),
    list_projects: () => [],
    list_models: () => [],
    respond_approval: () => true,
  });
  const { container } = render(<App />);
  await act(settle);
  return { shell, container };
}

async function signInAs(container: HTMLElement, email: string) {
  fireEvent.change(container.querySelector('input[type=email]')!, { target: { value: email } });
  fireEvent.change(container.querySelector('input[type=password]')!, { target: { value: 'longenough1' } });
  await act(async () => {
    fireEvent.submit(container.querySelector('form')!);
    await settle();
  });
  expect(appStore.getState().user?.email).toBe(email);
}

async function signOut() {
  await act(async () => {
    fireEvent.click(screen.getByTitle('退出登录'));
    await settle();
  });
  expect(appStore.getState().user).toBeNull();
}

const shownPath = (container: HTMLElement) => container.querySelector('.approval-card .scope-box code')?.textContent ?? null;
const answers = (shell: FakeShell) => shell.calls.filter((call) => call.command === 'respond_approval').map((call) => call.args);

describe('approval requests across sign-ins', () => {
  it.each([
    ['while nobody is signed in', false],
    ['while it is shown, before the sign-out', true],
  ])("a request of A's task that arrives %s is never shown to B, and shows again when A signs in", async (_name, shownFirst) => {
    const { shell, container } = await mount();
    appStore.setState({ tasks: owned({ 'task-a': userA.id }) });
    if (shownFirst) await signInAs(container, userA.email);
    await act(async () => shell.emit('approval-request', request('task-a', 'same', '/home/a/project')));
    if (shownFirst) {
      expect(shownPath(container)).toBe('/home/a/project');
      await signOut();
    }

    await signInAs(container, userB.email);
    expect(container.querySelector('.approval-card')).toBeNull();
    expect(appStore.getState().approval).toBeNull();
    // B's own task asks under the same call id: B sees B's request, and the answer names B's task.
    appStore.setState({ tasks: { ...appStore.getState().tasks, ...owned({ 'task-b': userB.id }) } });
    await act(async () => shell.emit('approval-request', request('task-b', 'same', '/home/b/project')));
    expect(shownPath(container)).toBe('/home/b/project');
    await act(async () => {
      fireEvent.click(screen.getByText('仅本次允许'));
      await settle();
    });
    expect(answers(shell)).toEqual([{ callId: 'same', decision: 'once', taskId: 'task-b' }]);
    expect(container.querySelector('.approval-card')).toBeNull();

    await signOut();
    await signInAs(container, userA.email);
    expect(shownPath(container)).toBe('/home/a/project');
    await act(async () => {
      fireEvent.click(screen.getByText('拒绝'));
      await settle();
    });
    expect(answers(shell)).toEqual([
      { callId: 'same', decision: 'once', taskId: 'task-b' },
      { callId: 'same', decision: 'reject', taskId: 'task-a' },
    ]);
    expect(appStore.getState().waitingApprovals).toEqual([]);
  });

  it('a request of a task that this window did not start is shown to nobody', async () => {
    const { shell, container } = await mount();
    await signInAs(container, userA.email);
    await act(async () => shell.emit('approval-request', request('task-x', 'c', '/elsewhere')));
    expect(container.querySelector('.approval-card')).toBeNull();
    await signOut();
    await signInAs(container, userA.email);
    expect(container.querySelector('.approval-card')).toBeNull();
  });

  it("a request that comes before its task's id is known shows once the start answers", async () => {
    const { shell, container } = await mount();
    await signInAs(container, userA.email);
    await act(async () => shell.emit('approval-request', request('task-a', 'c', '/home/a/project')));
    expect(container.querySelector('.approval-card')).toBeNull();
    await act(async () => {
      taskStarted('task-a', 's', userA);
      showWaitingApproval();
    });
    expect(shownPath(container)).toBe('/home/a/project');
    expect(appStore.getState().waitingApprovals).toEqual([]);
  });

  it("a task's end closes only its own request and forgets its waiting ones", async () => {
    const { shell, container } = await mount();
    appStore.setState({ tasks: owned({ 'task-a': userA.id, 'task-a2': userA.id, 'task-b': userB.id }) });
    await signInAs(container, userA.email);
    await act(async () => {
      shell.emit('approval-request', request('task-b', 'c', '/home/b/project'));
      shell.emit('approval-request', request('task-a', 'c', '/home/a/project'));
    });
    expect(shownPath(container)).toBe('/home/a/project');
    await act(async () => {
      shell.emit('agent-event', envelope('task.completed', 'task-a2'));
      await settle();
    });
    expect(shownPath(container)).toBe('/home/a/project');
    await act(async () => {
      shell.emit('agent-runtime-error', { error: 'Agent connection closed', taskId: 'task-b' });
      await settle();
    });
    expect(shownPath(container)).toBe('/home/a/project');
    expect(appStore.getState().waitingApprovals).toEqual([]);
    expect(Object.entries(appStore.getState().tasks).map(([id, task]) => [id, task.phase])).toEqual([
      ['task-a', 'running'],
      ['task-a2', 'ended'],
      ['task-b', 'ended'],
    ]);
    await act(async () => {
      shell.emit('agent-event', envelope('task.stopped', 'task-a'));
      await settle();
    });
    expect(container.querySelector('.approval-card')).toBeNull();
  });

  it('a newer request of the signed-in account waits for its turn behind the shown one', async () => {
    const { shell, container } = await mount();
    appStore.setState({ tasks: owned({ 'task-a': userA.id, 'task-a2': userA.id }) });
    await signInAs(container, userA.email);
    await act(async () => {
      shell.emit('approval-request', request('task-a', 'same', '/first'));
      shell.emit('approval-request', request('task-a2', 'same', '/second'));
    });
    expect(shownPath(container)).toBe('/first');
    await signOut();
    await signInAs(container, userA.email);
    expect(shownPath(container)).toBe('/first');
    await act(async () => {
      fireEvent.click(screen.getByText('拒绝'));
      await settle();
    });
    expect(shownPath(container)).toBe('/second');
    await act(async () => {
      fireEvent.click(screen.getByText('仅本次允许'));
      await settle();
    });
    expect(answers(shell)).toEqual([
      { callId: 'same', decision: 'reject', taskId: 'task-a' },
      { callId: 'same', decision: 'once', taskId: 'task-a2' },
    ]);
    expect(container.querySelector('.approval-card')).toBeNull();
  });

  it('a task started from the composer belongs to the account signed in when it was started', async () => {
    const start = deferred<string>();
    installFakeShell({ has_project_permission: () => false, start_task: () => start.promise, list_messages: () => [] });
    const project = { id: 'p1', name: 'demo', path: '/w', projectType: 'node', gitBranch: null, favorite: false, lastOpenedAt: '' };
    const session = { id: 's1', projectId: 'p1', title: 't', createdAt: '', updatedAt: '' };
    appStore.setState({ user: userA, projects: [project], sessions: [session], currentProjectId: 'p1', currentSessionId: 's1' });
    render(<Conversation />);
    await act(settle);
    const box = screen.getByRole('textbox');
    await act(async () => {
      fireEvent.change(box, { target: { value: 'write it' } });
      fireEvent.keyDown(box, { key: 'Enter' });
      await settle();
    });
    // B signs in before the start answers: the task is still A's.
    appStore.setState({ user: userB });
    await act(async () => {
      start.resolve('task-new');
      await settle();
    });
    expect(appStore.getState().tasks['task-new'].accountId).toBe(userA.id);
  });
});
