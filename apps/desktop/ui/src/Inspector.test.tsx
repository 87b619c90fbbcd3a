// @vitest-environment jsdom
// The inspector: the fetches for the open project, the MCP form, the timeline and the undo of a task.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { Inspector, splitArguments } from './Inspector';
import { appStore, initialFields } from './store';
import { installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { Responder } from './testing/fakeShell';

const server = { id: 'm1', projectId: 'p1', name: 'echo', command: 'mcp-echo', args: [], enabled: true };

beforeEach(() => appStore.setState({ ...initialFields }));
afterEach(() => {
  cleanup();
  removeFakeShell();
});

async function mount(respond: Record<string, Responder> = {}) {
  const shell = installFakeShell({ list_mcp_servers: () => [server], has_project_permission: () => true, ...respond });
  const view = render(<Inspector />);
  await act(settle);
  return { shell, ...view };
}

describe('splitArguments', () => {
  it.each([
    ['  --flag \t value  ', ['--flag', 'value']],
    ['   ', []],
    ['', []],
    ['one', ['one']],
  ])('%j gives %j', (text, args) => {
    expect(splitArguments(text)).toEqual(args);
  });
});

describe('Inspector', () => {
  it('invokes nothing without an open project', async () => {
    const { shell } = await mount();
    expect(shell.calls).toEqual([]);
    fireEvent.click(screen.getByText('权限'));
    expect(screen.getByText('请先选择项目。')).toBeTruthy();
  });

  it('fetches the servers and the permission once for the opened project and saves a server', async () => {
    appStore.setState({ currentProjectId: 'p1' });
    const { shell, container } = await mount();
    expect(shell.calls).toEqual([
      { command: 'list_mcp_servers', args: { projectId: 'p1' } },
      { command: 'has_project_permission', args: { projectId: 'p1' } },
    ]);
    fireEvent.click(screen.getByText('扩展'));
    expect(container.querySelector('.mcp-row code')!.textContent).toBe('mcp-echo ');

    fireEvent.change(screen.getByPlaceholderText('mcp-echo.exe'), { target: { value: '  npx  ' } });
    fireEvent.change(screen.getByPlaceholderText('--flag value'), { target: { value: ' -y  server ' } });
    await act(async () => {
      fireEvent.submit(container.querySelector('form.mcp-form')!);
      await settle();
    });
    expect(shell.calls.slice(2)).toEqual([
      { command: 'save_mcp_server', args: { projectId: 'p1', name: 'echo', command: 'npx', args: ['-y', 'server'] } },
      { command: 'list_mcp_servers', args: { projectId: 'p1' } },
    ]);
  });

  it('shows a failed fetch in the form line and keeps the list and the flag', async () => {
    appStore.setState({ currentProjectId: 'p1' });
    const { container } = await mount({ has_project_permission: () => Promise.reject('no such project') });
    fireEvent.click(screen.getByText('扩展'));
    expect(container.querySelector('.form-error')!.textContent).toBe('no such project');
    expect(container.querySelector('.mcp-row')).toBeNull();
  });

  it('leaves out deltas from the timeline and marks failed events', async () => {
    const event = (type: string, payload: unknown, sequence: number) => ({
      version: 1, type, taskId: 't', sessionId: 's', requestId: 'r', sequence, timestamp: '2026-01-01T08:00:00Z', payload,
    });
    appStore.setState({
      user: { id: 'u', email: 'u@example.com', status: 'active', role: 'user', created_at: '' },
      tasks: { t: { accountId: 'u', sessionId: 's', phase: 'running', error: null } },
      events: [event('tool.requested', { name: 'read_file' }, 1), event('assistant.delta', { text: 'x' }, 2), event('task.failed', 'oops', 3)],
    });
    const { container } = await mount();
    const items = [...container.querySelectorAll('.timeline-item')];
    expect(items.map((item) => item.querySelector('strong')!.textContent)).toEqual(['tool.requested', 'task.failed']);
    expect(items.map((item) => item.querySelector('.event-dot')!.className)).toEqual(['event-dot', 'event-dot failed']);
    expect(items[0].querySelector('code')!.textContent).toBe('read_file');
    expect(items[1].querySelector('code, p')).toBeNull();
  });

  it('undoes the whole task only after confirmation, then empties the changes and falls back to the timeline', async () => {
    const change = { id: 'c1', taskId: 't1', relativePath: 'a.txt', diff: '@@ -1 +1 @@\n-a\n+b', createdAt: '' };
    appStore.setState({ currentProjectId: 'p1', currentTaskId: 't1', taskProjects: { t1: 'p1' }, fileChanges: [change] });
    const { shell, container } = await mount({ restore_task_changes: () => 1 });
    fireEvent.click(screen.getByText('Diff'));
    fireEvent.click(screen.getByText('撤销整个任务'));
    expect(shell.commands()).not.toContain('restore_task_changes');
    await act(async () => {
      fireEvent.click(screen.getByText('确定'));
      await settle();
    });
    expect(shell.calls.at(-1)).toEqual({ command: 'restore_task_changes', args: { projectId: 'p1', taskId: 't1' } });
    expect(appStore.getState().fileChanges).toEqual([]);
    expect(container.querySelector('.timeline')).not.toBeNull();
  });

  it('in project B neither shows nor undoes a change of a task of project A', async () => {
    const ofA = { id: 'ca', taskId: 'ta', relativePath: 'a.txt', diff: '@@ -1 +1 @@\n-a\n+b', createdAt: '' };
    const ofB = { id: 'cb', taskId: 'tb', relativePath: 'b.txt', diff: '@@ -1 +1 @@\n-c\n+d', createdAt: '' };
    const taskProjects = { ta: 'pa', tb: 'pb' };
    // A's list, loaded while A was open or late, with B open and A's task still the current one.
    appStore.setState({ currentProjectId: 'pb', currentTaskId: 'ta', taskProjects, fileChanges: [ofA] });
    const { shell } = await mount({ restore_file_change: () => null, restore_task_changes: () => 1 });
    expect(screen.queryByText('Diff')).toBeNull();
    expect(screen.queryByText('撤销这次文件修改')).toBeNull();
    expect(screen.queryByText('撤销整个任务')).toBeNull();

    // Beside a change of B's own task, only that one is offered and undone, in B.
    await act(async () => appStore.setState({ fileChanges: [ofA, ofB] }));
    fireEvent.click(screen.getByText('Diff'));
    expect(screen.getByText('Diff').textContent).toBe('Diff 1');
    expect(screen.queryByText('撤销整个任务')).toBeNull();
    fireEvent.click(screen.getByText('撤销这次文件修改'));
    await act(async () => {
      fireEvent.click(screen.getByText('确定'));
      await settle();
    });
    expect(shell.calls.filter((call) => call.command.startsWith('restore_'))).toEqual([
      { command: 'restore_file_change', args: { projectId: 'pb', snapshotId: 'cb' } },
    ]);
  });
});
