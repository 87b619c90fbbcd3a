// @vitest-environment jsdom
// The sidebar's operations: opening a project and its first session, picking a folder, creating a
// session, signing out; and the sign-in form.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { AuthScreen } from './AuthScreen';
import { builtinServerUrl } from './serverUrl';
import { Sidebar } from './Sidebar';
import { appStore, initialFields } from './store';
import { installFakeShell, removeFakeShell, settle } from './testing/fakeShell';

const user = { id: 'u', email: 'éva@example.com', status: 'active', role: 'user', created_at: '' };
const project = (id: string, name: string, gitBranch: string | null) => ({
  id, name, path: `/w/${id}`, projectType: 'rust', gitBranch, favorite: false, lastOpenedAt: '',
});
const session = (id: string) => ({ id, projectId: 'p1', title: `会话 ${id}`, createdAt: '', updatedAt: '2026-03-04T05:06:07+00:00' });

beforeEach(() => appStore.setState({ ...initialFields, user }));
afterEach(() => {
  cleanup();
  removeFakeShell();
});

describe('Sidebar', () => {
  it('shows each project with its icon letters and branch, and the account', () => {
    installFakeShell();
    appStore.setState({ projects: [project('p1', 'ab', null), project('p2', 'x', 'main')] });
    const { container } = render(<Sidebar />);
    const rows = [...container.querySelectorAll('.project-row')];
    expect(rows.map((row) => row.querySelector('.project-icon')!.textContent)).toEqual(['AB', 'X']);
    expect(rows.map((row) => row.querySelector('small')!.textContent)).toEqual(['rust · 无分支', 'rust · main']);
    expect(container.querySelector('.avatar')!.textContent).toBe('É');
    expect(screen.getByText('额度读取中')).toBeTruthy();
    expect(screen.queryByTitle('新建会话')).toBeNull();
  });

  it('opening a project opens its first session with the latest task and its changes', async () => {
    appStore.setState({ projects: [project('p1', 'demo', 'main')], error: 'kept', terminal: 'old' });
    const shell = installFakeShell({
      list_sessions: () => [session('s1'), session('s2')],
      list_messages: () => [{ id: 'm1', sessionId: 's1', role: 'user', content: 'hi', createdAt: '' }],
      latest_task: () => 't1',
      list_file_changes: () => [{ id: 'f1' }],
    });
    render(<Sidebar />);
    await act(async () => {
      fireEvent.click(screen.getByText('demo'));
      await settle();
    });
    expect(shell.calls).toEqual([
      { command: 'list_sessions', args: { projectId: 'p1' } },
      { command: 'list_messages', args: { sessionId: 's1' } },
      { command: 'latest_task', args: { sessionId: 's1' } },
      { command: 'list_file_changes', args: { taskId: 't1' } },
    ]);
    expect(appStore.getState()).toMatchObject({
      currentProjectId: 'p1', currentSessionId: 's1', currentTaskId: 't1', fileChanges: [{ id: 'f1' }], terminal: '', error: 'kept',
    });
    expect(screen.getByTitle('新建会话')).toBeTruthy();
  });

  it('a cancelled folder pick changes nothing', async () => {
    const shell = installFakeShell({ pick_project: () => null });
    render(<Sidebar />);
    await act(async () => {
      fireEvent.click(screen.getByTitle('选择本地项目'));
      await settle();
    });
    expect(shell.commands()).toEqual(['pick_project']);
  });

  it('a new session goes first and is opened', async () => {
    appStore.setState({ projects: [project('p1', 'demo', null)], currentProjectId: 'p1', sessions: [session('s1')] });
    const shell = installFakeShell({ create_session: () => session('s9'), list_messages: () => [], latest_task: () => null });
    render(<Sidebar />);
    await act(async () => {
      fireEvent.click(screen.getByTitle('新建会话'));
      await settle();
    });
    expect(shell.calls[0]).toEqual({ command: 'create_session', args: { projectId: 'p1', title: '新任务' } });
    expect(appStore.getState().sessions.map((s) => s.id)).toEqual(['s9', 's1']);
    expect(appStore.getState()).toMatchObject({ currentSessionId: 's9', currentTaskId: null, fileChanges: [] });
  });

  it('signing out completes even when logout fails', async () => {
    const tasks = { t1: { accountId: 'u', sessionId: 's1', phase: 'running' as const, error: null } };
    appStore.setState({ projects: [project('p1', 'demo', null)], currentProjectId: 'p1', tasks, models: [{} as never] });
    installFakeShell({ logout: () => Promise.reject('server request failed') });
    render(<Sidebar />);
    await act(async () => {
      fireEvent.click(screen.getByTitle('退出登录'));
      await settle();
    });
    // The running task outlives the sign-out.
    expect(appStore.getState()).toMatchObject({ user: null, models: [], usage: null, tasks, currentProjectId: null });
    expect(appStore.getState().projects).toHaveLength(1);
  });

  it('shows the vault failure of a sign-out on the sign-in screen until the next attempt', async () => {
    const shell = installFakeShell({
      logout: () => Promise.reject('credential vault: the keyring is locked'),
      login: () => Promise.reject('server request failed'),
    });
    render(<Sidebar />);
    await act(async () => {
      fireEvent.click(screen.getByTitle('退出登录'));
      await settle();
    });
    expect(appStore.getState()).toMatchObject({ user: null, error: 'credential vault: the keyring is locked' });
    cleanup();
    const { container } = render(<AuthScreen />);
    expect(container.querySelector('.error-banner')?.textContent).toBe('credential vault: the keyring is locked');
    fireEvent.change(container.querySelector('input[type=email]')!, { target: { value: 'a@b.cn' } });
    fireEvent.change(container.querySelector('input[type=password]')!, { target: { value: 'longenough1' } });
    await act(async () => {
      fireEvent.submit(container.querySelector('form')!);
      await settle();
    });
    expect(shell.calls.map((c) => c.command)).toContain('login');
    expect(container.querySelector('.error-banner')?.textContent).toBe('server request failed');
  });
});

describe('AuthScreen', () => {
  it('stores the URL, signs in and shows a native failure in its banner, keeping the fields', async () => {
    appStore.setState({ user: null });
    const shell = installFakeShell({ login: () => Promise.reject('server request failed') });
    const { container } = render(<AuthScreen />);
    fireEvent.change(container.querySelector('input[type=email]')!, { target: { value: 'a@b.cn' } });
    fireEvent.change(container.querySelector('input[type=password]')!, { target: { value: 'longenough1' } });
    await act(async () => {
      fireEvent.submit(container.querySelector('form')!);
      await settle();
    });
    expect(shell.calls).toEqual([
      { command: 'set_server_url', args: { url: builtinServerUrl } },
      { command: 'login', args: { email: 'a@b.cn', password: 'longenough1' } },
    ]);
    expect(container.querySelector('.error-banner')!.textContent).toBe('server request failed');

    fireEvent.click(screen.getByText('没有账号？立即注册'));
    expect(screen.getByText('注册 Agent')).toBeTruthy();
    expect((container.querySelector('input[type=email]') as HTMLInputElement).value).toBe('a@b.cn');
    expect(container.querySelector('input[type=password]')!.getAttribute('autocomplete')).toBe('new-password');
    expect(container.querySelector('.error-banner')).not.toBeNull();
  });

  it('a successful registration signs the user in', async () => {
    appStore.setState({ user: null });
    installFakeShell({ register: () => ({ access_token: 'a', refresh_token: 'r', expires_in: 1, user }) });
    const { container } = render(<AuthScreen />);
    fireEvent.click(screen.getByText('没有账号？立即注册'));
    await act(async () => {
      fireEvent.submit(container.querySelector('form')!);
      await settle();
    });
    expect(appStore.getState().user).toEqual(user);
  });
});
