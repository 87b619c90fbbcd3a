// The store's bounded lists, its workspace reset and the failure text.
import { beforeEach, describe, expect, it } from 'vitest';

import { appStore, errorText, initialFields, MAX_EVENT_CHARS, MAX_EVENTS, MAX_TERMINAL_CHARS } from './store';
import type { EventEnvelope } from './types';

const envelope = (sequence: number): EventEnvelope => ({
  version: 1,
  type: 'tool.requested',
  taskId: 't',
  sessionId: 's',
  requestId: 'r',
  sequence,
  timestamp: '2026-01-01T00:00:00Z',
  payload: {},
});

describe('appStore', () => {
  beforeEach(() => appStore.setState({ ...initialFields }));

  it('keeps the newest 300 events, losing the oldest first', () => {
    for (let i = 1; i <= MAX_EVENTS + 1; i++) appStore.getState().appendEvent(envelope(i));
    const events = appStore.getState().events;
    expect(events).toHaveLength(MAX_EVENTS);
    expect(events[0].sequence).toBe(2);
    expect(events[MAX_EVENTS - 1].sequence).toBe(MAX_EVENTS + 1);
  });

  it('keeps the newest events within a budget of characters as well as of number, the newest always', () => {
    const withText = (sequence: number, length: number, frozen = false): EventEnvelope => {
      const event = { ...envelope(sequence), type: 'assistant.delta', payload: { text: 'x'.repeat(length), cumulative: false } };
      // As the shell hands one payload to several listeners: frozen all the way down.
      return frozen ? Object.freeze({ ...event, payload: Object.freeze(event.payload) }) : event;
    };
    const sequences = () => appStore.getState().events.map((event) => event.sequence);
    const half = MAX_EVENT_CHARS / 2 - 1000;
    // Three texts of nearly half the budget: the newest two stay.
    for (let i = 1; i <= 3; i++) appStore.getState().appendEvent(withText(i, half, i === 2));
    expect(sequences()).toEqual([2, 3]);
    // Small events join them while the budget holds; the oldest large one gives way first.
    for (let i = 4; i <= 10; i++) appStore.getState().appendEvent(withText(i, 10));
    expect(sequences()).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10]);
    appStore.getState().appendEvent(withText(11, 2000));
    expect(sequences()).toEqual([3, 4, 5, 6, 7, 8, 9, 10, 11]);
    // One event over the whole budget is kept alone, and gives way to the next.
    appStore.getState().appendEvent(withText(12, MAX_EVENT_CHARS + 1));
    expect(sequences()).toEqual([12]);
    appStore.getState().appendEvent(withText(13, 5));
    expect(sequences()).toEqual([13]);
    // Texts deep in lists and keys count too.
    const deep = { ...envelope(14), payload: { items: [[{ ['k'.repeat(half)]: ['v'.repeat(half)] }]] } };
    appStore.getState().appendEvent(deep);
    appStore.getState().appendEvent(withText(15, 10));
    expect(sequences()).toEqual([13, 14, 15]);
    appStore.getState().appendEvent(withText(16, 3000));
    expect(sequences()).toEqual([15, 16]);
  });

  it('keeps the newest 100000 characters of terminal output, the appended text at their end', () => {
    appStore.getState().appendTerminal('a'.repeat(MAX_TERMINAL_CHARS));
    appStore.getState().appendTerminal('[err] boom\n');
    const terminal = appStore.getState().terminal;
    expect(terminal).toHaveLength(MAX_TERMINAL_CHARS);
    expect(terminal.endsWith('a[err] boom\n')).toBe(true);
  });

  it('gives the newest 100000 characters of the old and the new text, whatever their lengths', () => {
    const cap = MAX_TERMINAL_CHARS;
    const lengths = [0, 1, cap - 1, cap, cap + 1, 2 * cap + 3];
    for (const oldLength of lengths.filter((n) => n <= cap)) {
      for (const newLength of lengths) {
        const old = 'o'.repeat(Math.max(0, oldLength - 1)) + (oldLength > 0 ? 'O' : '');
        const text = 'N' + 'n'.repeat(Math.max(0, newLength - 1));
        appStore.setState({ terminal: old });
        appStore.getState().appendTerminal(newLength === 0 ? '' : text);
        const joined = old + (newLength === 0 ? '' : text);
        expect(appStore.getState().terminal, `${oldLength} + ${newLength}`).toBe(joined.slice(-cap));
      }
    }
  });

  it('resets the workspace but keeps the user, projects, models, usage and the tasks with their requests', () => {
    const user = { id: 'u', email: 'a@b.c', status: 'active', role: 'user', created_at: '' };
    const usage = { token_limit: 10, tokens_used: 1, tokens_remaining: 9, input_tokens: 1, output_tokens: 0 };
    const kept = {
      user,
      projects: [{ id: 'p' } as never],
      models: [{ model_name: 'm' } as never],
      usage,
      tasks: { t: { accountId: 'u', sessionId: 's', phase: 'running' as const, error: null } },
      startingSessions: ['s'],
      waitingApprovals: [{ callId: 'c2' } as never],
    };
    appStore.setState({
      ...kept,
      sessions: [{ id: 's' } as never],
      messages: [{ id: 'm' } as never],
      events: [envelope(1)],
      fileChanges: [{ id: 'f' } as never],
      currentProjectId: 'p',
      currentSessionId: 's',
      currentTaskId: 't',
      approval: { callId: 'c' } as never,
      terminal: 'x',
      error: 'bad',
    });
    appStore.getState().resetWorkspace();
    const { set: _s, appendEvent: _e, appendTerminal: _t, resetWorkspace: _r, ...fields } = appStore.getState();
    expect(fields).toEqual({ ...initialFields, ...kept });
  });

  it.each([
    ['an error raised in the page gives its message', new Error('任务连接已经结束'), '任务连接已经结束'],
    ['a native error text stays as it is', 'server request failed', 'server request failed'],
    ['another value gives its text form', 42, '42'],
  ])('errorText: %s', (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
