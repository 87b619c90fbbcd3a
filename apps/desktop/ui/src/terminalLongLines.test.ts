// Long lines of output in the terminal: a line longer than the terminal keeps goes on only as far
// as the terminal keeps it, and the terminal shows what the whole lines would have shown.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { appStore, initialFields, MAX_TERMINAL_CHARS } from './store';
import * as feed from './terminalFeed';
import { onCommandOutput } from './windowEvents';

vi.mock('./terminalFeed', async (importOriginal) => {
  const real = await importOriginal<typeof import('./terminalFeed')>();
  return { ...real, feedTerminal: vi.fn(real.feedTerminal) };
});

describe('long lines in the terminal', () => {
  const user = { id: 'u1', email: 'dev@example.com', status: 'active', role: 'user', created_at: '' };
  beforeEach(() => {
    // The lines are those of a task of the signed-in account.
    appStore.setState({ ...initialFields, user, tasks: { t: { accountId: user.id, sessionId: 's1', phase: 'running', error: null } } });
    vi.mocked(feed.feedTerminal).mockClear();
  });
  afterEach(() => feed.flushTerminalFeed());

  const cap = MAX_TERMINAL_CHARS;
  const letters = (length: number, from = 0) =>
    Array.from({ length: Math.ceil(length / 26) + 1 }, () => 'abcdefghijklmnopqrstuvwxyz').join('').slice(from % 26, (from % 26) + length);
  const cases: { name: string; lines: { stream: string; line: string }[] }[] = [
    { name: 'a line of a megabyte, then a short one', lines: [{ stream: 'stdout', line: letters(1 << 20) }, { stream: 'stdout', line: 'next' }] },
    { name: 'a short line, then a megabyte of U+0001', lines: [{ stream: 'stdout', line: 'before' }, { stream: 'stdout', line: '\u0001'.repeat(1 << 20) }] },
    { name: 'a long line on standard error', lines: [{ stream: 'stderr', line: letters(3 * cap, 5) }, { stream: 'stderr', line: 'warn' }] },
    { name: 'lines just below, at and just above the cap', lines: [cap - 2, cap - 1, cap, cap + 1].flatMap((length) => [
      { stream: 'stdout', line: letters(length, length) }, { stream: 'stderr', line: letters(length, length + 1) }]) },
  ];
  for (const { name, lines } of cases) {
    it(name, () => {
      const whole: string[] = [];
      for (const { stream, line } of lines) {
        onCommandOutput({ stream, line, taskId: 't' });
        whole.push(stream === 'stderr' ? `[err] ${line}\n` : `${line}\n`);
      }
      // No more than the cap and a line's own prefix and newline.
      const longest = Math.max(...vi.mocked(feed.feedTerminal).mock.calls.map(([text]) => text.length));
      expect(longest).toBeLessThanOrEqual(cap + 6);
      feed.flushTerminalFeed();
      expect(appStore.getState().terminal).toBe(whole.join('').slice(-cap));
    });
  }
});
