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
import { deferred, installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { FakeShell, Responder } from './testing/fakeShell';
import type { ApprovalRequest, RunningTaskInfo } from './types';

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
// `respond` replaces some of its answers.
async function mount(respond: Record<string, Responder> = {}): Promise<FakeShell> {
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
    ...respond,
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

// The requests show one after another in this order (by the path each writes); each is answered
// with its button, and then none is shown.
async function answerInTurn(answers: Array<[string, string]>) {
  for (const [path, button] of answers) {
    expect(shownPath()).toBe(path);
    await click(screen.getByText(button));
  }
  expect(document.querySelector('.approval-card')).toBeNull();
}

// Each named session shows its task running, and its stop button stops that task.
async function stopInEachSession(shell: FakeShell, sessionTasks: Array<[string, string]>) {
  for (const [title, taskId] of sessionTasks) {
    await openSession(title);
    expect(screen.getByText('Agent 运行中')).toBeTruthy();
    await click(screen.getByTitle('停止任务'));
    expect(sent(shell, 'stop_task').at(-1)).toEqual({ taskId });
    expect(screen.getByText('正在停止')).toBeTruthy();
  }
}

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
    await answerInTurn([['one.txt', '仅本次允许'], ['two.txt', '拒绝']]);
    expect(sent(shell, 'respond_approval')).toEqual([
      { callId: 'call-of-task-1', decision: 'once', taskId: 'task-1' },
      { callId: 'call-of-task-2', decision: 'reject', taskId: 'task-2' },
    ]);

    // Both tasks still run, and each session stops its own.
    await stopInEachSession(shell, [['first', 'task-1'], ['second', 'task-2']]);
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

// A page that starts while the program runs tasks (its web process ended and it was loaded again):
// the kept sign-in comes back, and the program's list of running tasks gives back their controls
// and the requests they wait for.
describe('a page that starts while tasks run', () => {
  const kept = { restore_login: () => ({ access_token: 'a', refresh_token: 'r', expires_in: 1, user: userA }) };
  const running = (): RunningTaskInfo[] => [
    { taskId: 'task-a', sessionId: 's1', projectId: 'p1', status: 'running', approvals: [request('task-a', 'one.txt'), { ...request('task-a', 'two.txt'), callId: 'second' }] },
    { taskId: 'task-b', sessionId: 's2', projectId: 'p1', status: 'running', approvals: [] },
  ];

  it('shows the waiting requests one after another and lets each session stop its own task', async () => {
    const shell = await mount({ ...kept, list_running_tasks: running });
    await answerInTurn([['one.txt', '仅本次允许'], ['two.txt', '拒绝']]);
    expect(sent(shell, 'respond_approval')).toEqual([
      { callId: 'call-of-task-a', decision: 'once', taskId: 'task-a' },
      { callId: 'second', decision: 'reject', taskId: 'task-a' },
    ]);
    shell.respond.latest_task = ({ sessionId }) => (sessionId === 's1' ? 'task-a' : 'task-b');
    await stopInEachSession(shell, [['first', 'task-a'], ['second', 'task-b']]);
    expect(sent(shell, 'start_task')).toEqual([]);
  }, bound);

  it('a task listed as being stopped shows so, and its end sets the session free', async () => {
    const shell = await mount({ ...kept, list_running_tasks: () => [{ ...running()[1], status: 'stopping' }] });
    await openSession('second');
    expect(screen.getByText('正在停止')).toBeTruthy();
    await act(async () => shell.emit('agent-event', envelope('task.stopped', 'task-b', 's2')));
    expect(screen.getByText('就绪')).toBeTruthy();
  }, bound);

  // What happens while the list is on its way, then the list answers.
  it.each([
    ['an end of a listed task came first: it stays ended, and its requests are not shown',
      (shell: FakeShell) => shell.emit('agent-event', envelope('task.stopped', 'task-a', 's1')), null, 'first', '就绪'],
    ['a request of a listed task came first: it is shown once, then the next one',
      (shell: FakeShell) => shell.emit('approval-request', request('task-a', 'one.txt')), 'one.txt', 'first', 'Agent 运行中'],
  ])('%s', async (_name, meanwhile, shown, title, pill) => {
    const list = deferred<RunningTaskInfo[]>();
    const shell = await mount({ ...kept, list_running_tasks: () => list.promise });
    await act(async () => meanwhile(shell));
    await act(async () => {
      list.resolve(running());
      await settle();
    });
    await answerInTurn(shown === null ? [] : [[shown, '拒绝'], ['two.txt', '拒绝']]);
    shell.respond.latest_task = ({ sessionId }) => (sessionId === 's1' ? 'task-a' : 'task-b');
    await openSession(title);
    expect(screen.getByText(pill)).toBeTruthy();
  }, bound);

  it('a failed list changes nothing and shows nothing', async () => {
    await mount({ ...kept, list_running_tasks: () => Promise.reject('no state') });
    expect(appStore.getState().user?.id).toBe(userA.id);
    expect(shownPath()).toBeNull();
    expect(appStore.getState().tasks).toEqual({});
    expect(document.querySelector('.error-banner')).toBeNull();
  }, bound);

  it("a list that answers after another account signed in is not taken: that account sees none of the first one's tasks", async () => {
    const list = deferred<RunningTaskInfo[]>();
    const shell = await mount({ ...kept, list_running_tasks: () => list.promise });
    await signOut();
    shell.respond.list_running_tasks = () => [];
    await signIn(userB);
    await act(async () => {
      list.resolve(running());
      await settle();
    });
    expect(shownPath()).toBeNull();
    expect(appStore.getState().tasks).toEqual({});
    await openSession('first');
    expect(screen.getByText('就绪')).toBeTruthy();
  }, bound);
});
