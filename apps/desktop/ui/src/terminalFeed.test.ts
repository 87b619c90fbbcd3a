// The terminal's feed: a flood of output lines costs one store update a tenth of a second, and the
// terminal shows what appending each line in turn would have shown.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { appStore, initialFields, MAX_TERMINAL_CHARS } from './store';
import { FLUSH_INTERVAL_MS, flushTerminalFeed } from './terminalFeed';
import { onCommandOutput } from './windowEvents';

describe('terminal feed', () => {
  let frames: FrameRequestCallback[];
  // Each test's clock starts ten minutes after the one before, so that the feed's last hand-over
  // (kept from test to test) always lies a quiet spell back.
  let clock = 0;
  beforeEach(() => {
    clock += 10 * 60 * 1000;
    // The output is of a task that the signed-in account started.
    appStore.setState({
      ...initialFields,
      user: { id: 'u', email: 'u@example.com', status: 'active', role: 'user', created_at: '' },
      tasks: { t: { accountId: 'u', sessionId: 's', phase: 'running', error: null } },
    });
    frames = [];
    vi.useFakeTimers({ now: clock });
    vi.stubGlobal('requestAnimationFrame', (fn: FrameRequestCallback) => frames.push(fn));
    vi.stubGlobal('cancelAnimationFrame', (id: number) => {
      frames[id - 1] = () => {};
    });
  });
  afterEach(() => {
    flushTerminalFeed();
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const runFrames = () => frames.splice(0).forEach((fn) => fn(0));

  it('builds the capped text at most once a tenth of a second while lines keep coming, the same text as line by line', () => {
    let updates = 0;
    const stop = appStore.subscribe(() => updates++);
    const lines: string[] = [];
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 20000; i++) {
        const stream = i % 7 === 0 ? 'stderr' : 'stdout';
        const line = `${round}:${i}`;
        onCommandOutput({ taskId: 't', stream, line });
        lines.push(stream === 'stderr' ? `[err] ${line}\n` : `${line}\n`);
      }
      expect(updates).toBe(round);
      // Frames drawn meanwhile take nothing after the first hand-over.
      runFrames();
      if (round > 0) {
        expect(updates).toBe(round);
        vi.advanceTimersByTime(FLUSH_INTERVAL_MS - 1);
        runFrames();
        expect(updates).toBe(round);
        vi.advanceTimersByTime(1);
      }
      expect(updates).toBe(round + 1);
      expect(appStore.getState().terminal).toBe(lines.join('').slice(-MAX_TERMINAL_CHARS));
    }
    stop();
  });

  it('shows the first line after a quiet spell on the next frame', () => {
    onCommandOutput({ taskId: 't', stream: 'stdout', line: 'one' });
    runFrames();
    expect(appStore.getState().terminal).toBe('one\n');
    vi.advanceTimersByTime(FLUSH_INTERVAL_MS);
    onCommandOutput({ taskId: 't', stream: 'stdout', line: 'two' });
    runFrames();
    expect(appStore.getState().terminal).toBe('one\ntwo\n');
  });

  it('keeps a short output whole, and a line longer than the cap its end', () => {
    onCommandOutput({ taskId: 't', stream: 'stdout', line: 'ok' });
    onCommandOutput({ taskId: 't', stream: 'stderr', line: 'warn' });
    runFrames();
    expect(appStore.getState().terminal).toBe('ok\n[err] warn\n');
    onCommandOutput({ taskId: 't', stream: 'stdout', line: 'x'.repeat(MAX_TERMINAL_CHARS + 10) });
    vi.advanceTimersByTime(FLUSH_INTERVAL_MS);
    expect(appStore.getState().terminal).toBe('x'.repeat(MAX_TERMINAL_CHARS - 1) + '\n');
  });

  // A command may print lines of up to a megabyte each, hundreds of them before the next
  // hand-over: the lines that the cap would drop anyway must not wait in memory meanwhile.
  it('holds no more than about twice the cap while long lines wait, and shows their newest end', () => {
    const handed: number[] = [];
    const append = appStore.getState().appendTerminal;
    appStore.setState({ appendTerminal: (text) => (handed.push(text.length), append(text)) });
    try {
      const lines: string[] = [];
      for (const [length, count] of [[MAX_TERMINAL_CHARS / 4, 200], [MAX_TERMINAL_CHARS * 3, 20], [7, 200]]) {
        for (let i = 0; i < count; i++) {
          const line = String(i % 10).repeat(length);
          onCommandOutput({ taskId: 't', stream: 'stdout', line });
          lines.push(`${line}\n`);
        }
        vi.advanceTimersByTime(FLUSH_INTERVAL_MS);
        expect(appStore.getState().terminal).toBe(lines.join('').slice(-MAX_TERMINAL_CHARS));
      }
      expect(handed.length).toBe(3);
      expect(handed[0]).toBeLessThanOrEqual(2 * MAX_TERMINAL_CHARS);
      // A line longer than the cap is held whole, but no line before it is.
      expect(handed[1]).toBeLessThanOrEqual(2 * (MAX_TERMINAL_CHARS * 3 + 1));
    } finally {
      appStore.setState({ appendTerminal: append });
    }
  });

  it('lets the lines through when no frame is drawn', () => {
    onCommandOutput({ taskId: 't', stream: 'stdout', line: 'hidden' });
    expect(appStore.getState().terminal).toBe('');
    vi.advanceTimersByTime(150);
    expect(appStore.getState().terminal).toBe('hidden\n');
  });
});
