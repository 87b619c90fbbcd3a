// `api`: the interface's one table of command wrappers, one method per native command, each a
// single invoke with the command's name and argument object; results and failures pass unchanged.
import { invoke } from './shell';

export type ApprovalDecisionText = 'reject' | 'once' | 'task' | 'project';

export const api = {
  setServerUrl: (url: string) => invoke<null>('set_server_url', { url }),
  register: (email: string, password: string) => invoke<unknown>('register', { email, password }),
  login: (email: string, password: string) => invoke<unknown>('login', { email, password }),
  restoreLogin: () => invoke<unknown | null>('restore_login', {}),
  logout: () => invoke<null>('logout', {}),
  listModels: () => invoke<unknown[]>('list_models', {}),
  getUsage: () => invoke<unknown>('get_usage', {}),
  pickProject: () => invoke<unknown | null>('pick_project', {}),
  listProjects: () => invoke<unknown[]>('list_projects', {}),
  setProjectFavorite: (projectId: string, favorite: boolean) =>
    invoke<null>('set_project_favorite', { projectId, favorite }),
  createSession: (projectId: string, title: string) => invoke<unknown>('create_session', { projectId, title }),
  listSessions: (projectId: string) => invoke<unknown[]>('list_sessions', { projectId }),
  listMessages: (sessionId: string) => invoke<unknown[]>('list_messages', { sessionId }),
  latestTask: (sessionId: string) => invoke<string | null>('latest_task', { sessionId }),
  listFileChanges: (taskId: string) => invoke<unknown[]>('list_file_changes', { taskId }),
  startTask: (projectId: string, sessionId: string, prompt: string, modelName: string) =>
    invoke<string>('start_task', { projectId, sessionId, prompt, modelName }),
  stopTask: (taskId: string) => invoke<boolean>('stop_task', { taskId }),
  listRunningTasks: () => invoke<unknown[]>('list_running_tasks', {}),
  steerTask: (taskId: string, sessionId: string, instruction: string) =>
    invoke<boolean>('steer_task', { taskId, sessionId, instruction }),
  respondApproval: (callId: string, decision: ApprovalDecisionText, taskId: string) =>
    invoke<boolean>('respond_approval', { callId, decision, taskId }),
  hasProjectPermission: (projectId: string) => invoke<boolean>('has_project_permission', { projectId }),
  grantProjectPermission: (projectId: string) => invoke<null>('grant_project_permission', { projectId }),
  revokeProjectPermission: (projectId: string) => invoke<null>('revoke_project_permission', { projectId }),
  restoreFileChange: (projectId: string, snapshotId: string) =>
    invoke<null>('restore_file_change', { projectId, snapshotId }),
  restoreTaskChanges: (projectId: string, taskId: string) =>
    invoke<number>('restore_task_changes', { projectId, taskId }),
  listMcpServers: (projectId: string) => invoke<unknown[]>('list_mcp_servers', { projectId }),
  saveMcpServer: (projectId: string, name: string, command: string, args: string[]) =>
    invoke<unknown>('save_mcp_server', { projectId, name, command, args }),
};
