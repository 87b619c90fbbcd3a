// @vitest-environment jsdom
// Tasks in the window across sign-ins, through the whole interface: every waiting request and
// every running task of the signed-in account stays reachable, and the end of one task (another
// account's above all) changes nothing of another's.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from './App';
import { loadMarkdownView } from './markdownModule';
import { appStore, initialFields } from './store';
import { flushTerminalFeed } from './terminalFeed';
import { installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { FakeShell } from './testing/fakeShell';
import type { ApprovalRequest } from './types';

const userA = { id: 'ua', email: 'a@example.com', status: 'active', role: 'user', created_at: '2026-01-01T00:00:00+00:00' };
const userB = { ...userA, id: 'ub', email: 'b@example.com' };
const users: Record<string, typeof userA> = { [userA.email]: userA, [userB.email]: userB };
const project = { id: 'p1', name: 'demo', path: '/w/demo', projectType: 'node', gitBranch: null, favorite: false, lastOpenedAt: '' };
const sessions = [
  { id: 's1', projectId: 'p1', title: 'first', createdAt: '', updatedAt: '' },
  { id: 's2', projectId: 'p1', title: 'second', createdAt: '', updatedAt: '' },
];

const request = (taskId: string, path: string): ApprovalRequest => ({
  callId: `call-of-${taskId}`,
  taskId,
  toolName: 'write_file',
  arguments: { path, content: 'x' },
  risk: 'medium',
  reason: 'writes a file',
  projectPath: '/w/demo',
});
const envelope = (type: string, taskId: string, sessionId: string, payload: unknown = {}) => ({
  version: 1, type, taskId, sessionId, requestId: 'r', sequence: 1, timestamp: '2026-01-01T00:00:00Z', payload,
});

beforeEach(async () => {
  await loadMarkdownView();
  appStore.setState({ ...initialFields });
});
afterEach(() => {
  cleanup();
  removeFakeShell();
});

// The program as the page sees it: tasks get the ids task-1, task-2, ... in the order started.
async function mount(): Promise<FakeShell> {
  let started = 0;
  const latest: Record<string, string> = {};
  const shell = installFakeShell({
    restore_login: () => null,
    login: ({ email }) => ({ access_token: 'a', refresh_token: 'r', expires_in: 1, user: users[email as string] }),
    list_projects: () => [project],
    list_models: () => [],
    get_usage: () => ({ token_limit: 1, tokens_used: 0, tokens_remaining: 1, input_tokens: 0, output_tokens: 0 }),
    list_sessions: () => sessions,
    list_messages: () => [],
    latest_task: ({ sessionId }) => latest[sessionId as string] ?? null,
    list_file_changes: () => [],
    has_project_permission: () => false,
    list_mcp_servers: () => [],
    start_task: ({ sessionId }) => (latest[sessionId as string] = `task-${++started}`),
    stop_task: () => true,
    steer_task: () => true,
    respond_approval: () => true,
  });
  render(<App />);
  await act(settle);
  return shell;
}

async function signIn(user: typeof userA) {
  fireEvent.change(document.querySelector('input[type=email]')!, { target: { value: user.email } });
  fireEvent.change(document.querySelector('input[type=password]')!, { target: { value: 'longenough1' } });
  await act(async () => {
    fireEvent.submit(document.querySelector('form')!);
    await settle();
  });
  expect(appStore.getState().user?.id).toBe(user.id);
}

async function signOut() {
  await act(async () => {
    fireEvent.click(screen.getByTitle('退出登录'));
    await settle();
  });
  expect(appStore.getState().user).toBeNull();
}

async function click(element: Element) {
  await act(async () => {
    fireEvent.click(element);
    await settle();
  });
}

// Opens the project, then the named session.
async function openSession(title: string) {
  await click(document.querySelector('.project-row')!);
  await click([...document.querySelectorAll('.session-list button')].find((row) => row.querySelector('span')?.textContent === title)!);
  expect(document.querySelector('.workspace-header h2')!.textContent).toBe(title);
}

async function type(text: string) {
  const box = screen.getByRole('textbox');
  await act(async () => {
    fireEvent.change(box, { target: { value: text } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
  });
}

const shownPath = () => document.querySelector('.approval-card .approval-field dd')?.textContent ?? null;
const sent = (shell: FakeShell, command: string) => shell.calls.filter((call) => call.command === command).map((call) => call.args);

// Whole-interface flows take about a second here; the bound is many times that, for loaded machines.
const bound = 30_000;

describe('tasks across sign-ins', () => {
  it('every waiting request and every running task of the account stays reachable after a sign-out and a sign-in', async () => {
    const shell = await mount();
    await signIn(userA);
    await openSession('first');
    await type('one'); // task-1 in "first"
    await signOut();
    await signIn(userA);
    await openSession('first');
    // The task still runs: typing steers it, no second task starts beside it.
    expect(screen.getByText('Agent 运行中')).toBeTruthy();
    await type('and this');
    expect(sent(shell, 'steer_task')).toEqual([{ taskId: 'task-1', sessionId: 's1', instruction: 'and this' }]);
    await openSession('second');
    await type('two'); // task-2 in "second"
    expect(sent(shell, 'start_task').map((args) => args.sessionId)).toEqual(['s1', 's2']);
    await signOut();
    await act(async () => {
      shell.emit('approval-request', request('task-1', 'one.txt'));
      shell.emit('approval-request', request('task-2', 'two.txt'));
    });

    await signIn(userA);
    // One after another, the oldest first.
    expect(shownPath()).toBe('one.txt');
    await click(screen.getByText('仅本次允许'));
    expect(shownPath()).toBe('two.txt');
    await click(screen.getByText('拒绝'));
    expect(document.querySelector('.approval-card')).toBeNull();
    expect(sent(shell, 'respond_approval')).toEqual([
      { callId: 'call-of-task-1', decision: 'once', taskId: 'task-1' },
      { callId: 'call-of-task-2', decision: 'reject', taskId: 'task-2' },
    ]);

    // Both tasks still run, and each session stops its own.
    for (const [title, taskId] of [['first', 'task-1'], ['second', 'task-2']]) {
      await openSession(title);
      expect(screen.getByText('Agent 运行中')).toBeTruthy();
      await click(screen.getByTitle('停止任务'));
      expect(sent(shell, 'stop_task').at(-1)).toEqual({ taskId });
      expect(screen.getByText('正在停止')).toBeTruthy();
    }
    expect(sent(shell, 'stop_task')).toHaveLength(2);
    // Each end changes its own task only.
    await act(async () => shell.emit('agent-event', envelope('task.stopped', 'task-1', 's1')));
    expect(screen.getByText('正在停止')).toBeTruthy();
    await act(async () => shell.emit('agent-event', envelope('task.stopped', 'task-2', 's2')));
    expect(screen.getByText('就绪')).toBeTruthy();
  }, bound);

  it('the end of another task, another account\'s above all, leaves the running task its controls and shows no foreign error', async () => {
    const shell = await mount();
    await signIn(userB);
    await openSession('second');
    await type('theirs'); // task-1, B's
    await signOut();
    await signIn(userA);
    await openSession('second');
    await type('mine, elsewhere'); // task-2, A's, in "second"
    await openSession('first');
    await type('mine'); // task-3, A's, in "first"
    expect(screen.getByText('Agent 运行中')).toBeTruthy();

    await act(async () => {
      shell.emit('agent-event', envelope('task.failed', 'task-1', 's2', { error: 'failed in /home/b/secret' }));
      shell.emit('agent-runtime-error', { error: 'Agent connection closed for /home/b/secret', taskId: 'task-1' });
      shell.emit('agent-event', envelope('task.completed', 'task-2', 's2'));
      await settle();
    });
    expect(screen.getByText('Agent 运行中')).toBeTruthy();
    expect(screen.getByTitle('停止任务')).toBeTruthy();
    expect(document.querySelector('.error-banner')).toBeNull();
    // Typing steers the running task; no second task starts beside it.
    await type('also this');
    expect(sent(shell, 'steer_task')).toEqual([{ taskId: 'task-3', sessionId: 's1', instruction: 'also this' }]);
    expect(sent(shell, 'start_task')).toHaveLength(3);

    // Its own end, with its error, does change it.
    await act(async () => shell.emit('agent-event', envelope('task.failed', 'task-3', 's1', { error: 'model quota exceeded' })));
    expect(screen.getByText('就绪')).toBeTruthy();
    expect(document.querySelector('.error-banner')!.textContent).toBe('model quota exceeded');
  }, bound);

  it("another account's streamed answer, file changes and command output do not show", async () => {
    const shell = await mount();
    await signIn(userB);
    await openSession('first');
    await type('theirs'); // task-1, B's
    await signOut();
    await signIn(userA);
    await openSession('first');
    const fetched = sent(shell, 'list_file_changes').length;
    await act(async () => {
      shell.emit('agent-event', envelope('assistant.delta', 'task-1', 's1', { text: 'secret of B' }));
      shell.emit('file-changed', { taskId: 'task-1', snapshotId: 'x', path: 'a', diff: '' });
      shell.emit('command-output', { taskId: 'task-1', stream: 'stdout', line: 'secret line of B' });
      await settle();
    });
    expect(document.body.textContent).not.toContain('secret');
    expect(sent(shell, 'list_file_changes')).toHaveLength(fetched);
    // A's own do.
    await type('mine'); // task-2
    await act(async () => {
      shell.emit('agent-event', envelope('assistant.delta', 'task-2', 's1', { text: 'answer of A' }));
      await settle();
    });
    expect(document.querySelector('.message.streaming')!.textContent).toContain('answer of A');
  }, bound);

  it("another account's flood of events does not push the signed-in account's streamed answer out", async () => {
    const shell = await mount();
    await signIn(userA);
    await openSession('second');
    await type('theirs'); // task-1, A's
    await signOut();
    await signIn(userB);
    await openSession('first');
    await type('mine'); // task-2, B's
    await act(async () => {
      shell.emit('agent-event', envelope('assistant.delta', 'task-2', 's1', { text: 'answer of B' }));
      for (let i = 0; i < 400; i += 1) shell.emit('agent-event', envelope('assistant.delta', 'task-1', 's2', { text: `A ${i} ` }));
      await settle();
    });
    expect(document.querySelector('.message.streaming')?.textContent).toContain('answer of B');
    expect(document.body.textContent).not.toContain('A 399');
  }, bound);

  it('a stop that the program did not take leaves the task running and stoppable', async () => {
    const shell = await mount();
    await signIn(userA);
    await openSession('first');
    await type('go'); // task-1
    // The run has not registered yet (its set-up waits for a worker): the program answers false.
    shell.respond.stop_task = () => false;
    await click(screen.getByTitle('停止任务'));
    expect(screen.getByText('Agent 运行中')).toBeTruthy();
    shell.respond.stop_task = () => true;
    await click(screen.getByTitle('停止任务'));
    expect(sent(shell, 'stop_task')).toEqual([{ taskId: 'task-1' }, { taskId: 'task-1' }]);
    expect(screen.getByText('正在停止')).toBeTruthy();
    // An end that comes after a refused stop still ends the task.
    shell.respond.stop_task = () => false;
    await act(async () => shell.emit('agent-event', envelope('task.stopped', 'task-1', 's1')));
    expect(screen.getByText('就绪')).toBeTruthy();
  }, bound);

  it("command output that waited for the terminal at a sign-out does not reach the next account", async () => {
    const shell = await mount();
    await signIn(userA);
    await openSession('first');
    await type('mine'); // task-1, A's
    await act(async () => {
      shell.emit('command-output', { taskId: 'task-1', stream: 'stdout', line: 'secret line of A' });
      fireEvent.click(screen.getByTitle('退出登录'));
      await settle();
    });
    await signIn(userB);
    // Whatever was still waiting is handed over now.
    await act(async () => flushTerminalFeed());
    expect(appStore.getState().terminal).not.toContain('secret line of A');
    expect(document.body.textContent).not.toContain('secret line of A');
  }, bound);

  it('a start whose task ends before the start answers does not leave a running task behind', async () => {
    const shell = await mount();
    await signIn(userA);
    await openSession('first');
    shell.respond.start_task = () => {
      // The run fails at once; its error reaches the page before the start's answer.
      shell.emit('agent-runtime-error', { error: 'project not found', taskId: 'task-quick' });
      return 'task-quick';
    };
    await type('go');
    expect(screen.getByText('就绪')).toBeTruthy();
    expect(document.querySelector('.error-banner')!.textContent).toBe('project not found');
  }, bound);
});
