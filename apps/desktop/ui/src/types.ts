// The records that the native side hands to the interface, as the interface reads them.

export interface UserInfo {
  id: string;
  email: string;
  status: string;
  role: string;
  created_at: string;
}

export interface AuthResponse {
  access_token: string;
  refresh_token: string;
  expires_in: number;
  user: UserInfo;
}

export interface ModelInfo {
  id: string;
  provider: string;
  model_name: string;
  display_name: string;
  context_window: number;
}

export interface UsageInfo {
  token_limit: number;
  tokens_used: number;
  tokens_remaining: number;
  input_tokens: number;
  output_tokens: number;
}

export interface Project {
  id: string;
  name: string;
  path: string;
  projectType: string;
  gitBranch: string | null;
  favorite: boolean;
  lastOpenedAt: string;
}

export interface Session {
  id: string;
  projectId: string;
  title: string;
  createdAt: string;
  updatedAt: string;
}

export interface Message {
  id: string;
  sessionId: string;
  role: string;
  content: string;
  createdAt: string;
}

export interface FileChange {
  id: string;
  taskId: string;
  relativePath: string;
  diff: string;
  createdAt: string;
}

export interface McpServer {
  id: string;
  projectId: string;
  name: string;
  command: string;
  args: string[];
  enabled: boolean;
}

export interface EventEnvelope {
  version: number;
  type: string;
  taskId: string;
  sessionId: string;
  requestId: string;
  sequence: number;
  timestamp: string;
  payload: unknown;
}

export interface ApprovalRequest {
  callId: string;
  taskId: string;
  toolName: string;
  arguments: unknown;
  risk: string;
  reason: string;
  projectPath: string;
}

export type TaskState = 'idle' | 'running' | 'stopping';

// A task of the signed-in account that has not ended, as list_running_tasks gives it: its session
// and project, whether a stop was asked for, and the requests it waits for, oldest first.
export interface RunningTaskInfo {
  taskId: string;
  sessionId: string;
  projectId: string;
  status: 'running' | 'stopping';
  approvals: ApprovalRequest[];
}

// A JSON object value (not null, not a list), for reading free payloads.
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
