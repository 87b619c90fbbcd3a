// @vitest-environment jsdom
// The conversation: starting and steering through the composer, the stop button, the error
// banner, the streamed answer and the approval-mode switch.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

import { Conversation, STEER_REFUSED_TEXT } from './Conversation';
import { loadMarkdownView } from './markdownModule';
import { appStore, initialFields } from './store';
import { deferred, installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { Responder } from './testing/fakeShell';
import type { EventEnvelope } from './types';

// Every code block that is coloured, to see which messages were rendered again.
const highlighted = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock('./highlighter', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./highlighter')>();
  return {
    ...actual,
    highlightCode: (text: string, language: string | null) => {
      highlighted.texts.push(text);
      return actual.highlightCode(text, language);
    },
  };
});

const project = { id: 'p1', name: 'demo', path: '/w', projectType: 'node', gitBranch: 'main', favorite: false, lastOpenedAt: '' };
const session = { id: 's1', projectId: 'p1', title: '修复登录', createdAt: '', updatedAt: '' };
const userA = { id: 'ua', email: 'a@example.com', status: 'active', role: 'user', created_at: '' };
const userB = { ...userA, id: 'ub', email: 'b@example.com' };
// Tasks of this window, each of the given account, in the open session unless named.
const tasks = (entries: Record<string, string>, phase: 'running' | 'stopping' = 'running', sessionId = 's1') =>
  Object.fromEntries(Object.entries(entries).map(([taskId, accountId]) => [taskId, { accountId, sessionId, phase, error: null }]));
const delta = (payload: unknown): EventEnvelope => ({
  version: 1, type: 'assistant.delta', taskId: 't', sessionId: 's', requestId: 'r', sequence: 1, timestamp: '2026-01-01T00:00:00Z', payload,
});

function openSession(extra: Partial<ReturnType<typeof appStore.getState>> = {}) {
  appStore.setState({ ...initialFields, projects: [project], sessions: [session], currentProjectId: 'p1', currentSessionId: 's1', ...extra });
}

async function mount(respond: Record<string, Responder> = {}) {
  const shell = installFakeShell({ has_project_permission: () => false, ...respond });
  const view = render(<Conversation />);
  await act(settle);
  return { shell, ...view };
}

async function submitText(text: string) {
  const box = screen.getByRole('textbox');
  await act(async () => {
    fireEvent.change(box, { target: { value: text } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
  });
}

// The window loads the Markdown renderer after its first frame; here it is loaded before, as it
// is by the time a session's messages arrive there.
beforeAll(async () => {
  await loadMarkdownView();
});
beforeEach(() => appStore.setState({ ...initialFields }));
afterEach(() => {
  cleanup();
  removeFakeShell();
});

describe('Conversation', () => {
  it('shows stored messages formatted in its first render once the renderer has loaded', () => {
    installFakeShell({ has_project_permission: () => false });
    openSession({ messages: [{ id: 'm1', sessionId: 's1', role: 'assistant', content: 'a **bold** word', createdAt: '' } as never] });
    const { container } = render(<Conversation />);
    // Synchronously: no frame shows the raw Markdown.
    expect(container.querySelector('.message .markdown strong')?.textContent).toBe('bold');
    expect(container.textContent).not.toContain('**');
  });

  it('shows the empty state without an open session', async () => {
    appStore.setState({ projects: [project], currentProjectId: 'p1' });
    const { container } = await mount();
    expect(container.querySelector('.conversation.empty-state h2')!.textContent).toBe('选择项目并创建会话');
  });

  it('starts a task with the trimmed text, then reloads the messages', async () => {
    openSession({ user: userA, events: [delta({ text: 'old' })], terminal: 'x', fileChanges: [{ id: 'f' } as never], error: 'old', currentTaskId: 'prev' });
    const start = deferred<string>();
    const { shell } = await mount({ start_task: () => start.promise, list_messages: () => [{ id: 'm1', sessionId: 's1', role: 'user', content: '修一下', createdAt: '' }] });
    await submitText('  修一下  \n');
    // Running, and the previous task's traces cleared, before the start has answered.
    expect(appStore.getState()).toMatchObject({ startingSessions: ['s1'], events: [], terminal: '', fileChanges: [], error: null, currentTaskId: null });
    expect(screen.getByText('Agent 运行中')).toBeTruthy();
    expect(shell.calls.find((c) => c.command === 'start_task')!.args).toEqual({ projectId: 'p1', sessionId: 's1', prompt: '修一下', modelName: 'qwen3.7-plus' });
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('');

    await act(async () => {
      start.resolve('task-9');
      await settle();
    });
    expect(appStore.getState()).toMatchObject({ currentTaskId: 'task-9', startingSessions: [], tasks: tasks({ 'task-9': userA.id }) });
    expect(screen.getByText('修一下')).toBeTruthy();
    expect(screen.getByText('Agent 运行中')).toBeTruthy();
  });

  // A failed start leaves nothing running; a failed reload after a start leaves the task running.
  it.each<[string, Record<string, Responder>, string, string]>([
    ['start_task fails', { start_task: () => Promise.reject('Task prompt cannot be empty') }, 'Task prompt cannot be empty', '就绪'],
    ['the reload fails', { start_task: () => 'task-9', list_messages: () => Promise.reject('database is locked') }, 'database is locked', 'Agent 运行中'],
  ])('when %s the banner shows the error', async (_name, respond, text, status) => {
    openSession({ user: userA });
    const { container } = await mount(respond);
    await submitText('go');
    expect(appStore.getState().startingSessions).toEqual([]);
    expect(screen.getByText(status)).toBeTruthy();
    expect(container.querySelector('.error-banner.workspace-error')!.textContent).toBe(text);
  });

  it('a composer of white space alone sends nothing and keeps its text', async () => {
    openSession();
    const { shell } = await mount();
    await submitText('   ');
    expect(shell.commands()).not.toContain('start_task');
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('   ');
  });

  it.each([
    ['Shift+Enter', { key: 'Enter', shiftKey: true }],
    ['Enter during input-method composition', { key: 'Enter', isComposing: true }],
    // WebKit ends a composition with an Enter whose isComposing is already false.
    ['the Enter that ends a composition', { key: 'Enter', isComposing: false, keyCode: 229 }],
  ])('%s does not submit', async (_name, key) => {
    openSession();
    const { shell } = await mount();
    const box = screen.getByRole('textbox');
    await act(async () => {
      fireEvent.change(box, { target: { value: '你好' } });
      fireEvent.keyDown(box, key);
      await settle();
    });
    expect(shell.commands()).not.toContain('start_task');
    expect((box as HTMLTextAreaElement).value).toBe('你好');
  });

  it.each([
    ['a delivered instruction reloads the messages', true, null, true],
    ['a refused instruction shows the refusal', false, STEER_REFUSED_TEXT, false],
  ])('while running, %s', async (_name, delivered, error, reloaded) => {
    // The older task of the session has ended; the instruction goes to the one that runs.
    openSession({ user: userA, tasks: { t0: { ...tasks({ t0: userA.id }).t0, phase: 'ended' }, ...tasks({ t1: userA.id }) }, currentTaskId: 't0' });
    const { shell } = await mount({ steer_task: () => delivered, list_messages: () => [] });
    await submitText('也改测试');
    expect(shell.calls.find((c) => c.command === 'steer_task')!.args).toEqual({ taskId: 't1', sessionId: 's1', instruction: '也改测试' });
    expect(shell.commands().includes('list_messages')).toBe(reloaded);
    expect(appStore.getState()).toMatchObject({ tasks: { t1: { phase: 'running' } }, error });
  });

  it('stop sets every running task of the session stopping before stop_task, and does nothing while only a start is pending', async () => {
    openSession({ user: userA, startingSessions: ['s1'] });
    const { shell } = await mount({ stop_task: () => Promise.reject('ignored') });
    fireEvent.click(screen.getByTitle('停止任务'));
    expect(shell.commands()).not.toContain('stop_task');

    // Two tasks of the signed-in account run in this session, one elsewhere, one of another account here.
    await act(async () => {
      appStore.getState().set({
        startingSessions: [],
        tasks: { ...tasks({ t1: userA.id, t2: userA.id }), ...tasks({ t3: userA.id }, 'running', 's2'), ...tasks({ t4: userB.id }) },
      });
      await settle();
    });
    await act(async () => {
      fireEvent.click(screen.getByTitle('停止任务'));
      await settle();
    });
    expect(Object.values(appStore.getState().tasks).map((task) => task.phase)).toEqual(['stopping', 'stopping', 'running', 'running']);
    expect(shell.calls.filter((c) => c.command === 'stop_task').map((c) => c.args)).toEqual([{ taskId: 't1' }, { taskId: 't2' }]);
    expect(screen.getByText('正在停止')).toBeTruthy();
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).disabled).toBe(true);
    expect(screen.queryByTitle('发送补充要求')).toBeNull();
  });

  it("offers neither steer nor stop for another account's task, and the composer starts a task of its own", async () => {
    // B's own task runs elsewhere; the open session's task is A's.
    openSession({ user: userB, tasks: { ...tasks({ 'task-a': userA.id }), ...tasks({ 'task-b': userB.id }, 'running', 's2') }, currentTaskId: 'task-a' });
    const { shell } = await mount({ start_task: () => 'task-b2', list_messages: () => [] });
    expect(screen.queryByTitle('停止任务')).toBeNull();
    expect(screen.queryByTitle('发送补充要求')).toBeNull();
    expect(screen.getByText('就绪')).toBeTruthy();
    await submitText('not yours');
    expect(shell.commands()).not.toContain('steer_task');
    expect(shell.commands()).not.toContain('stop_task');
    expect(shell.calls.find((c) => c.command === 'start_task')!.args).toMatchObject({ sessionId: 's1', prompt: 'not yours' });
    expect(appStore.getState()).toMatchObject({ currentTaskId: 'task-b2', tasks: tasks({ 'task-b2': userB.id }) });
    expect(screen.getByTitle('停止任务')).toBeTruthy();
  });

  it('shows the streamed answer below the messages and the starter while no message is held', async () => {
    openSession({ user: userA, tasks: tasks({ t: userA.id }), events: [delta({ text: '**Hel' }), delta({ text: 'lo**' })] });
    const { container } = await mount();
    expect(container.querySelector('.starter')).not.toBeNull();
    const streaming = container.querySelector('article.message.assistant.streaming')!;
    expect(streaming.querySelector('strong')!.textContent).toBe('Hello');
  });

  it('uses the first listed model when the list lacks the default', async () => {
    openSession({ models: [{ id: '1', provider: 'x', model_name: 'glm-9', display_name: '', context_window: 1 }] });
    const { shell } = await mount({ start_task: () => 't', list_messages: () => [] });
    await submitText('go');
    expect(shell.calls.find((c) => c.command === 'start_task')!.args.modelName).toBe('glm-9');
  });

  it('switches the approval mode only once the command succeeded, and follows grant events of its project', async () => {
    openSession();
    const grant = deferred<null>();
    const { shell } = await mount({ grant_project_permission: () => grant.promise, revoke_project_permission: () => Promise.reject('store failed') });
    const select = screen.getByRole('combobox') as HTMLSelectElement;
    await act(async () => {
      fireEvent.change(select, { target: { value: 'auto' } });
      await settle();
    });
    expect(select.value).toBe('ask');
    await act(async () => {
      grant.resolve(null);
      await settle();
    });
    expect(select.value).toBe('auto');

    await act(async () => {
      fireEvent.change(select, { target: { value: 'ask' } });
      await settle();
    });
    expect(select.value).toBe('auto');
    expect(appStore.getState().error).toBe('store failed');

    await act(async () => shell.emit('project-permission-changed', { projectId: 'other', granted: false }));
    expect(select.value).toBe('auto');
    await act(async () => shell.emit('project-permission-changed', { projectId: 'p1', granted: false }));
    expect(select.value).toBe('ask');
  });

  it('renders a message again only when its text changes, and shows what a fresh rendering shows', async () => {
    const message = (id: string, content: string) => ({ id, sessionId: 's1', role: 'assistant', content, createdAt: '' });
    openSession({
      user: userA,
      tasks: tasks({ t: userA.id }),
      currentTaskId: 't',
      messages: [message('m1', 'see `x`'), message('m2', '```ts\nconst a = 1;\n```'), message('m3', '```py\nprint(1)\n```')],
    });
    const { container } = await mount();
    expect(highlighted.texts).toEqual(['const a = 1;', 'print(1)']);

    highlighted.texts = [];
    for (const update of [
      () => appStore.getState().appendEvent(delta({ text: '```sh\nls' })),
      () => appStore.getState().appendTerminal('$ ls\n'),
      () => appStore.getState().appendEvent(delta({ text: ' -la\n```' })),
    ]) {
      await act(async () => {
        update();
        await settle();
      });
    }
    // Only the streaming answer was coloured again, once per delta.
    expect(highlighted.texts).toEqual(['ls', 'ls -la']);

    highlighted.texts = [];
    await act(async () => {
      // A reload gives new records: the same two texts and one changed.
      const { messages } = appStore.getState();
      appStore.getState().set({ messages: [{ ...messages[0] }, { ...messages[1] }, message('m3', '```py\nprint(2)\n```')] });
      await settle();
    });
    expect(highlighted.texts).toEqual(['print(2)']);

    const shown = container.innerHTML;
    cleanup();
    const fresh = await mount();
    expect(fresh.container.innerHTML).toBe(shown);
  });
});
