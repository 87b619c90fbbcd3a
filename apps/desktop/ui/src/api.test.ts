// Every `api` method is one invoke with its command name and exactly its argument keys, and
// results and failures pass through unchanged.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { api } from './api';

type Call = { command: string; args: Record<string, unknown> };

describe('api', () => {
  let calls: Call[];
  beforeEach(() => {
    calls = [];
    vi.stubGlobal('window', {
      __QUARRIN_SHELL__: {
        inShell: true,
        invoke: (command: string, args: Record<string, unknown>) => {
          calls.push({ command, args });
          if (command === 'login') return Promise.reject('server request failed');
          return Promise.resolve(command === 'list_projects' ? [] : null);
        },
      },
    });
  });
  afterEach(() => vi.unstubAllGlobals());

  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ['setServerUrl', () => api.setServerUrl('http://h/agent-api'), 'set_server_url', { url: 'http://h/agent-api' }],
    ['register', () => api.register('a@b', 'pw'), 'register', { email: 'a@b', password: 'pw' }],
    ['restoreLogin', () => api.restoreLogin(), 'restore_login', {}],
    ['logout', () => api.logout(), 'logout', {}],
    ['listModels', () => api.listModels(), 'list_models', {}],
    ['getUsage', () => api.getUsage(), 'get_usage', {}],
    ['pickProject', () => api.pickProject(), 'pick_project', {}],
    ['setProjectFavorite', () => api.setProjectFavorite('p', true), 'set_project_favorite', { projectId: 'p', favorite: true }],
    ['createSession', () => api.createSession('p', 't'), 'create_session', { projectId: 'p', title: 't' }],
    ['listSessions', () => api.listSessions('p'), 'list_sessions', { projectId: 'p' }],
    ['listMessages', () => api.listMessages('s'), 'list_messages', { sessionId: 's' }],
    ['latestTask', () => api.latestTask('s'), 'latest_task', { sessionId: 's' }],
    ['listFileChanges', () => api.listFileChanges('t'), 'list_file_changes', { taskId: 't' }],
    ['startTask', () => api.startTask('p', 's', 'go', 'm'), 'start_task', { projectId: 'p', sessionId: 's', prompt: 'go', modelName: 'm' }],
    ['stopTask', () => api.stopTask('t'), 'stop_task', { taskId: 't' }],
    ['listRunningTasks', () => api.listRunningTasks(), 'list_running_tasks', {}],
    ['steerTask', () => api.steerTask('t', 's', 'i'), 'steer_task', { taskId: 't', sessionId: 's', instruction: 'i' }],
    ['respondApproval', () => api.respondApproval('c', 'once', 't'), 'respond_approval', { callId: 'c', decision: 'once', taskId: 't' }],
    ['hasProjectPermission', () => api.hasProjectPermission('p'), 'has_project_permission', { projectId: 'p' }],
    ['grantProjectPermission', () => api.grantProjectPermission('p'), 'grant_project_permission', { projectId: 'p' }],
    ['revokeProjectPermission', () => api.revokeProjectPermission('p'), 'revoke_project_permission', { projectId: 'p' }],
    ['restoreFileChange', () => api.restoreFileChange('p', 'x'), 'restore_file_change', { projectId: 'p', snapshotId: 'x' }],
    ['restoreTaskChanges', () => api.restoreTaskChanges('p', 't'), 'restore_task_changes', { projectId: 'p', taskId: 't' }],
    ['listMcpServers', () => api.listMcpServers('p'), 'list_mcp_servers', { projectId: 'p' }],
    ['saveMcpServer', () => api.saveMcpServer('p', 'n', 'c', ['a']), 'save_mcp_server', { projectId: 'p', name: 'n', command: 'c', args: ['a'] }],
  ];

  it.each(cases)('%s sends its command with exactly its keys', async (_name, call, command, args) => {
    await call();
    expect(calls).toEqual([{ command, args }]);
  });

  it('covers all 27 commands', () => {
    expect(Object.keys(api)).toHaveLength(27);
  });

  it('passes results and failure texts through unchanged', async () => {
    await expect(api.listProjects()).resolves.toEqual([]);
    await expect(api.login('a@b', 'pw')).rejects.toBe('server request failed');
  });
});
