// @vitest-environment jsdom
// The approval dialog: which answers each risk offers, what each sends, and when it closes.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { ApprovalDialog } from './ApprovalDialog';
import { appStore, initialFields } from './store';
import { deferred, installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import type { ApprovalRequest } from './types';

const request = (risk: string, args: unknown = {}): ApprovalRequest => ({
  callId: 'call-1',
  taskId: 'task-1',
  toolName: 'write_file',
  arguments: args,
  risk,
  reason: 'writes a file',
  projectPath: '/work/demo',
});

beforeEach(() => appStore.setState({ ...initialFields }));
afterEach(() => {
  cleanup();
  removeFakeShell();
});

function buttons(container: HTMLElement): Array<[string, string]> {
  return [...container.querySelectorAll('.approval-actions button')].map((b) => [b.textContent ?? '', b.className]);
}

describe('ApprovalDialog', () => {
  it('shows nothing without a request', () => {
    const { container } = render(<ApprovalDialog />);
    expect(container.innerHTML).toBe('');
  });

  it.each([
    {
      risk: 'medium',
      eyebrow: '需要确认',
      answers: [['拒绝', 'secondary'], ['仅本次允许', 'secondary'], ['本任务允许', 'secondary'], ['此项目始终允许', 'primary']],
    },
    { risk: 'high', eyebrow: '高风险操作', answers: [['拒绝', 'secondary'], ['仅本次允许', 'danger']] },
    { risk: 'low', eyebrow: '需要确认', answers: [['拒绝', 'secondary'], ['仅本次允许', 'secondary']] },
    { risk: 'Medium', eyebrow: '需要确认', answers: [['拒绝', 'secondary'], ['仅本次允许', 'secondary']] },
  ])('risk $risk offers its answers', ({ risk, eyebrow, answers }) => {
    appStore.setState({ approval: request(risk) });
    const { container } = render(<ApprovalDialog />);
    const card = container.querySelector('section.approval-card')!;
    expect(card.className).toBe(`approval-card ${risk}`);
    expect(card.getAttribute('role')).toBe('dialog');
    expect(card.getAttribute('aria-modal')).toBe('true');
    expect(card.querySelector('.eyebrow')!.textContent).toBe(eyebrow);
    expect(card.querySelector('h2')!.textContent).toBe('允许 Agent 执行 write_file？');
    expect(card.querySelector('.scope-box code')!.textContent).toBe('/work/demo');
    expect(buttons(container)).toEqual(answers);
  });

  it.each([
    [{}, '{}'],
    [{ path: 'a.txt', lines: [1, { deep: true }] }, '{\n  "path": "a.txt",\n  "lines": [\n    1,\n    {\n      "deep": true\n    }\n  ]\n}'],
  ])('writes the arguments as indented JSON', (args, text) => {
    appStore.setState({ approval: request('medium', args) });
    const { container } = render(<ApprovalDialog />);
    expect(container.querySelector('pre')!.textContent).toBe(text);
  });

  it.each([
    ['拒绝', 'reject', true],
    ['仅本次允许', 'once', true],
    ['本任务允许', 'task', false],
    ['此项目始终允许', 'project', true],
  ])('%s sends %s and closes whatever the result', async (text, decision, result) => {
    const shell = installFakeShell({ respond_approval: () => result });
    appStore.setState({ approval: request('medium') });
    render(<ApprovalDialog />);
    await act(async () => {
      fireEvent.click(screen.getByText(text));
      await settle();
    });
    expect(shell.calls).toEqual([{ command: 'respond_approval', args: { callId: 'call-1', decision, taskId: 'task-1' } }]);
    expect(appStore.getState().approval).toBeNull();
  });

  it('stays open when the answer fails', async () => {
    installFakeShell({ respond_approval: () => Promise.reject('boom') });
    appStore.setState({ approval: request('high') });
    const { container } = render(<ApprovalDialog />);
    await act(async () => {
      fireEvent.click(screen.getByText('拒绝'));
      await settle();
    });
    expect(appStore.getState().approval?.callId).toBe('call-1');
    expect(container.querySelector('.error-banner')).toBeNull();
  });

  it.each([
    ['another call of the same task', { callId: 'call-2' }],
    ['the same call id in another task', { taskId: 'task-2' }],
  ])('an answer that returns after a newer request arrived (%s) leaves the newer one open', async (_name, newer) => {
    const answer = deferred<boolean>();
    const shell = installFakeShell({ respond_approval: () => answer.promise });
    appStore.setState({ approval: request('high') });
    render(<ApprovalDialog />);
    await act(async () => {
      fireEvent.click(screen.getByText('仅本次允许'));
      appStore.getState().set({ approval: { ...request('medium'), ...newer } });
      answer.resolve(true);
      await settle();
    });
    expect(appStore.getState().approval).toMatchObject({ callId: 'call-1', taskId: 'task-1', ...newer });
    expect(shell.calls[0].args).toEqual({ callId: 'call-1', decision: 'once', taskId: 'task-1' });
  });
});
