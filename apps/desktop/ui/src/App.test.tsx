// @vitest-environment jsdom
// Start-up order, the combined workspace load and the window-wide event handlers.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { App } from './App';
import { builtinServerUrl } from './serverUrl';
import { appStore, initialFields } from './store';
import { flushTerminalFeed } from './terminalFeed';
import { deferred, installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { Deferred } from './testing/fakeShell';

const user = { id: 'u1', email: 'dev@example.com', status: 'active', role: 'user', created_at: '2026-01-01T00:00:00+00:00' };
const usage = { token_limit: 100, tokens_used: 1, tokens_remaining: 12345, input_tokens: 1, output_tokens: 0 };
const project = { id: 'p1', name: 'demo', path: '/w/demo', projectType: 'node', gitBranch: null, favorite: false, lastOpenedAt: '' };
const model = { id: 'm', provider: 'x', model_name: 'qwen3.7-plus', display_name: 'Q', context_window: 1 };
// The start-up commands, without the update check, which a timer asks for a moment after start.
const startUp = (shell: { commands(): string[] }) => shell.commands().filter((command) => !command.startsWith('plugin:updater|'));

beforeEach(() => appStore.setState({ ...initialFields }));
afterEach(() => {
  cleanup();
  removeFakeShell();
});

describe('start-up', () => {
  it('stores the URL, then restores the sign-in, then loads projects, models and usage together', async () => {
    const url = deferred<null>();
    const loads: Record<string, Deferred<unknown>> = { list_projects: deferred(), list_models: deferred(), get_usage: deferred() };
    const shell = installFakeShell({
      set_server_url: () => url.promise,
      restore_login: () => ({ access_token: 'a', refresh_token: 'r', expires_in: 1, user }),
      list_projects: () => loads.list_projects.promise,
      list_models: () => loads.list_models.promise,
      get_usage: () => loads.get_usage.promise,
    });
    render(<App />);
    await act(settle);
    expect(startUp(shell)).toEqual(['set_server_url']);
    expect(shell.calls[0].args).toEqual({ url: builtinServerUrl });

    await act(async () => {
      url.resolve(null);
      await settle();
    });
    // All three are asked for before any has answered, and the running tasks beside them.
    expect(startUp(shell)).toEqual(['set_server_url', 'restore_login', 'list_running_tasks', 'list_projects', 'list_models', 'get_usage']);
    expect(appStore.getState().user).toEqual(user);

    await act(async () => {
      loads.get_usage.resolve(usage);
      loads.list_models.resolve([model]);
      loads.list_projects.resolve([project]);
      await settle();
    });
    expect(appStore.getState()).toMatchObject({ projects: [project], models: [model], usage, error: null });
    expect(screen.getByText('剩余 12,345 tokens')).toBeTruthy();
  });

  it.each([
    ['a failed set_server_url skips the restore', { set_server_url: () => Promise.reject('bad url') }, ['set_server_url']],
    ['no kept sign-in', { restore_login: () => null }, ['set_server_url', 'restore_login']],
    ['a failed restore', { restore_login: () => Promise.reject('server request failed') }, ['set_server_url', 'restore_login']],
  ])('%s leaves the sign-in screen without an error', async (_name, respond, commands) => {
    const shell = installFakeShell(respond);
    const { container } = render(<App />);
    await act(settle);
    expect(startUp(shell)).toEqual(commands);
    expect(container.querySelector('.auth-shell')).not.toBeNull();
    expect(container.querySelector('.error-banner')).toBeNull();
    expect(screen.getByText('登录 Agent')).toBeTruthy();
  });

  it('keeps a project picked while the combined load still waits for the service', async () => {
    // The load's list is read before the pick, its models and usage come from the service after.
    const service = deferred<unknown>();
    let listed: unknown[] = [];
    installFakeShell({
      restore_login: () => ({ user }),
      list_projects: () => listed,
      list_models: () => service.promise.then(() => [model]),
      get_usage: () => service.promise.then(() => usage),
      pick_project: () => {
        listed = [project];
        return project;
      },
      list_sessions: () => [],
    });
    const { container } = render(<App />);
    await act(settle);
    await act(async () => {
      screen.getByTitle('选择本地项目').click();
      await settle();
    });
    expect(appStore.getState()).toMatchObject({ projects: [project], currentProjectId: 'p1' });
    await act(async () => {
      service.resolve(null);
      await settle();
    });
    expect(appStore.getState()).toMatchObject({ projects: [project], currentProjectId: 'p1', models: [model], usage, error: null });
    expect(container.querySelector('.project-row.active')).not.toBeNull();
  });

  it('stores none of the combined load when one part fails, and shows its text', async () => {
    appStore.setState({ projects: [project] });
    installFakeShell({
      restore_login: () => ({ user }),
      list_projects: () => [],
      list_models: () => Promise.reject('server returned 500: down'),
      get_usage: () => usage,
    });
    render(<App />);
    await act(settle);
    expect(appStore.getState()).toMatchObject({ projects: [project], models: [], usage: null, error: 'server returned 500: down' });
  });
});

describe('window-wide events', () => {
  const envelope = (type: string, payload: unknown) => ({
    version: 1, type, taskId: 'other-task', sessionId: 'other-session', requestId: 'r', sequence: 1, timestamp: '2026-01-01T00:00:00Z', payload,
  });

  async function mountSignedOut() {
    const shell = installFakeShell({
      restore_login: () => null,
      list_projects: () => [],
      list_models: () => [],
      list_messages: () => [{ id: 'm9' }],
      get_usage: () => usage,
    });
    render(<App />);
    await act(settle);
    return shell;
  }

  it('subscribes to the five events once and not to mcp-runtime-error', async () => {
    const shell = await mountSignedOut();
    for (const event of ['agent-event', 'approval-request', 'file-changed', 'command-output', 'agent-runtime-error']) {
      expect(shell.listenerCount(event)).toBe(1);
    }
    expect(shell.listenerCount('mcp-runtime-error')).toBe(0);
  });

  it.each([
    ['task.completed', { text: 'done' }, null],
    ['task.stopped', {}, null],
    ['task.failed with an error', { error: 'model quota exceeded' }, 'model quota exceeded'],
    ['task.failed without an error', {}, '任务执行失败'],
    ['task.failed with a null error', { error: null }, '任务执行失败'],
    ['task.failed with a number as its error', { error: 42 }, '42'],
    ['task.failed with an object as its error', { error: { code: 1, message: 'quota' } }, '{"code":1,"message":"quota"}'],
  ])("a final %s event of the open session's own task ends that task and reloads", async (name, payload, error) => {
    const shell = await mountSignedOut();
    const task = { accountId: user.id, sessionId: 's1', phase: 'stopping' as const, error: null };
    const other = { accountId: user.id, sessionId: 's1', phase: 'running' as const, error: null };
    // Signed in, and the workspace load done.
    await act(async () => {
      appStore.setState({ user, tasks: { 'other-task': task, mine: other }, currentSessionId: 's1' });
      await settle();
    });
    const shown = { callId: 'c', taskId: 'other-task', toolName: 'shell', arguments: {}, risk: 'high', reason: 'r', projectPath: '/w' };
    appStore.setState({ approval: shown, error: 'old' });
    await act(async () => {
      shell.emit('agent-event', envelope(name.split(' ')[0], payload));
      await settle();
    });
    expect(appStore.getState()).toMatchObject({ approval: null, error, messages: [{ id: 'm9' }], usage });
    expect(appStore.getState().tasks).toEqual({ 'other-task': { ...task, phase: 'ended', error }, mine: other });
    expect(appStore.getState().events).toHaveLength(1);
    expect(shell.calls.find((call) => call.command === 'list_messages')?.args).toEqual({ sessionId: 's1' });
  });

  it('a reload that arrives after another session was opened is dropped', async () => {
    const list = deferred<unknown>();
    const shell = installFakeShell({ restore_login: () => null, list_messages: () => list.promise });
    render(<App />);
    await act(settle);
    appStore.setState({ currentSessionId: 's1', messages: [] });
    await act(async () => {
      shell.emit('agent-event', envelope('task.completed', {}));
      await settle();
      appStore.setState({ currentSessionId: 's2', messages: [{ id: 'of-s2' } as never] });
      list.resolve([{ id: 'of-s1' }]);
      await settle();
    });
    expect(appStore.getState().messages).toEqual([{ id: 'of-s2' }]);
  });

  it('loads the file changes of the open project’s tasks only, and drops a list that comes after another project opened', async () => {
    const lists: Record<string, Deferred<unknown>> = {};
    const shell = installFakeShell({
      restore_login: () => null,
      list_projects: () => [],
      list_models: () => [],
      list_file_changes: ({ taskId }) => {
        lists[taskId as string] = deferred();
        return lists[taskId as string].promise;
      },
    });
    render(<App />);
    await act(settle);
    const shown = [{ id: 'of-b', taskId: 'tb' }];
    const own = { accountId: user.id, sessionId: 's1', phase: 'running' as const, error: null };
    appStore.setState({
      user, tasks: { ta: own, tb: own }, currentProjectId: 'pb', currentTaskId: 'tb', taskProjects: { ta: 'pa', tb: 'pb' }, fileChanges: shown as never,
    });
    await act(async () => {
      // A task of project A, still running after B was opened, and a task this window never saw.
      shell.emit('file-changed', { taskId: 'ta', snapshotId: 'x', path: 'a', diff: '' });
      shell.emit('file-changed', { taskId: 'unknown', snapshotId: 'y', path: 'a', diff: '' });
      await settle();
    });
    expect(shell.calls.filter((call) => call.command === 'list_file_changes')).toEqual([]);
    expect(appStore.getState().fileChanges).toBe(shown);

    await act(async () => {
      shell.emit('file-changed', { taskId: 'tb', snapshotId: 'z', path: 'b', diff: '' });
      await settle();
      appStore.setState({ currentProjectId: 'pa', fileChanges: [] });
      lists.tb.resolve([{ id: 'late', taskId: 'tb' }]);
      await settle();
    });
    expect(appStore.getState().fileChanges).toEqual([]);
  });

  it('applies approval requests, file changes, output lines and runtime errors', async () => {
    const shell = installFakeShell({
      restore_login: () => null,
      list_projects: () => [],
      list_models: () => [],
      list_file_changes: ({ taskId }) => [{ id: `f-${taskId}` }],
    });
    render(<App />);
    await act(settle);
    const request = { callId: 'c1', taskId: 't', toolName: 'shell', arguments: { command: 'ls' }, risk: 'high', reason: 'r', projectPath: '/w' };
    const own = (sessionId: string) => ({ accountId: user.id, sessionId, phase: 'running' as const, error: null });
    // Another task of the open project: its list replaces the shown one.
    appStore.setState({
      currentProjectId: 'p1', currentTaskId: 'mine', currentSessionId: 's1', user,
      tasks: { t: own('s1'), t2: own('s1'), theirs: own('s2') }, taskProjects: { mine: 'p1', theirs: 'p1' },
    });
    await act(async () => {
      shell.emit('approval-request', request);
      shell.emit('file-changed', { taskId: 'theirs', snapshotId: 'x', path: 'a', diff: '' });
      shell.emit('command-output', { taskId: 't', stream: 'stdout', line: 'ok' });
      shell.emit('command-output', { taskId: 't', stream: 'stderr', line: 'warn' });
      flushTerminalFeed();
      await settle();
    });
    expect(appStore.getState()).toMatchObject({
      approval: request,
      fileChanges: [{ id: 'f-theirs' }],
      terminal: 'ok\n[err] warn\n',
    });
    await act(async () => shell.emit('agent-runtime-error', { error: 'Agent connection closed', taskId: 't' }));
    expect(appStore.getState()).toMatchObject({ error: 'Agent connection closed', approval: null });
    expect(appStore.getState().tasks.t.phase).toBe('ended');
    await act(async () => shell.emit('agent-runtime-error', { error: ['a', { b: 1 }], taskId: 't2' }));
    expect(appStore.getState().error).toBe('["a",{"b":1}]');
    // An error that names no task of this account is not shown.
    await act(async () => shell.emit('agent-runtime-error', { error: 'of nobody known' }));
    expect(appStore.getState().error).toBe('["a",{"b":1}]');
  });
});
