// @vitest-environment jsdom
// What one streamed event costs the signed-in window as the conversation grows: the whole
// interface (App with its window-wide handlers) shows a session of 20 or of 200 messages of about
// 2 KB of Markdown with code, and each iteration delivers one "assistant.delta" or one line of
// command output through the shell's event path and renders its result.
// Run: npm run bench  (BENCH_EVENTS=n sets the events per case, 2000 by default)
import { act, cleanup, render } from '@testing-library/react';
import { bench, describe } from 'vitest';

import { App } from '../src/App';
import { appStore, initialFields } from '../src/store';
import { installFakeShell, settle } from '../src/testing/fakeShell';
import type { FakeShell } from '../src/testing/fakeShell';
import type { Message } from '../src/types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const environment = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env ?? {};
const EVENTS = Number(environment.BENCH_EVENTS ?? 2000);
const user = { id: 'u', email: 'dev@example.com', status: 'active', role: 'user', created_at: '' };
const project = { id: 'p1', name: 'demo', path: '/w/demo', projectType: 'Node.js', gitBranch: 'main', favorite: false, lastOpenedAt: '' };
const session = { id: 's1', projectId: 'p1', title: '长会话', createdAt: '', updatedAt: '2026-01-01T00:00:00+00:00' };
const usage = { token_limit: 100, tokens_used: 1, tokens_remaining: 99, input_tokens: 1, output_tokens: 0 };

// About 2 KB: a heading, prose with inline code and a link, a list, a table and a fenced block.
function messageText(i: number): string {
  const code = Array.from({ length: 18 }, (_, line) => `  const value${line} = compute(${i}, ${line}); // step ${line}`).join('\n');
  return [
    `## Step ${i}: update the \`parser\` module`,
    `I read \`src/parser_${i}.ts\` and the tests beside it. The tokenizer keeps **state** between calls, ` +
      `so the fix belongs in [the reader](src/reader.ts) rather than in each caller.`,
    '- keep the public interface\n- add a case for empty input\n- ~~rewrite the lexer~~ not needed',
    '| file | change |\n|---|---|\n| parser.ts | guard |\n| parser.test.ts | new case |',
    '```ts\nexport function parse(input: string) {\n' + code + '\n  return value0;\n}\n```',
    'Done; the tests pass. Next I will look at the error messages and their positions.',
  ].join('\n\n');
}

function messages(count: number): Message[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `m${i}`,
    sessionId: 's1',
    role: i % 2 === 0 ? 'user' : 'assistant',
    content: messageText(i),
    createdAt: '2026-01-01T00:00:00+00:00',
  }));
}

let shell: FakeShell;
let sequence = 0;

// The signed-in window with the session open, as the sidebar leaves it.
async function showConversation(count: number): Promise<void> {
  cleanup();
  appStore.setState({ ...initialFields, user });
  shell = installFakeShell({
    list_projects: () => [project],
    list_models: () => [],
    get_usage: () => usage,
    has_project_permission: () => false,
    list_mcp_servers: () => [],
  });
  render(<App />);
  await act(settle);
  await act(async () => {
    appStore.getState().set({
      sessions: [session],
      currentProjectId: 'p1',
      currentSessionId: 's1',
      currentTaskId: 't1',
      messages: messages(count),
      tasks: { t1: { accountId: user.id, sessionId: 's1', phase: 'running', error: null } },
    });
    await settle();
  });
  if (document.querySelectorAll('article.message').length !== count) throw new Error('the conversation did not render');
}

function envelope(type: string, payload: unknown) {
  sequence += 1;
  return { version: 1, type, taskId: 't1', sessionId: 's1', requestId: 'r', sequence, timestamp: '2026-01-01T00:00:00Z', payload };
}

function delta(): void {
  const text = sequence % 40 === 0 ? '\n\n' : `word${sequence} `;
  act(() => shell.emit('agent-event', envelope('assistant.delta', { text, cumulative: false })));
}

function outputLine(): void {
  act(() => shell.emit('command-output', { taskId: 't1', stream: sequence++ % 5 ? 'stdout' : 'stderr', line: `line ${sequence} of the build output` }));
}

for (const count of [20, 200]) {
  describe(`${count} messages`, () => {
    const options = { iterations: EVENTS, time: 0, warmupIterations: 5, warmupTime: 0, setup: () => showConversation(count) };
    bench('one assistant.delta', delta, options);
    bench('one line of command output', outputLine, options);
  });
}
