// The terminal's feed: a flood of output lines costs one store update per frame, and the terminal
// shows what appending each line in turn would have shown.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { appStore, initialFields, MAX_TERMINAL_CHARS } from './store';
import { flushTerminalFeed } from './terminalFeed';
import { onCommandOutput } from './windowEvents';

describe('terminal feed', () => {
  let frames: FrameRequestCallback[];
  beforeEach(() => {
    appStore.setState({ ...initialFields });
    frames = [];
    vi.useFakeTimers();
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

  it('builds the capped text once per frame, the same text as line by line', () => {
    let updates = 0;
    const stop = appStore.subscribe(() => updates++);
    const lines: string[] = [];
    for (let frame = 0; frame < 3; frame++) {
      for (let i = 0; i < 20000; i++) {
        const stream = i % 7 === 0 ? 'stderr' : 'stdout';
        const line = `${frame}:${i}`;
        onCommandOutput({ stream, line });
        lines.push(stream === 'stderr' ? `[err] ${line}\n` : `${line}\n`);
      }
      expect(updates).toBe(frame);
      runFrames();
      expect(updates).toBe(frame + 1);
      expect(appStore.getState().terminal).toBe(lines.join('').slice(-MAX_TERMINAL_CHARS));
    }
    stop();
  });

  it('keeps a short output whole, and a line longer than the cap its end', () => {
    onCommandOutput({ stream: 'stdout', line: 'ok' });
    onCommandOutput({ stream: 'stderr', line: 'warn' });
    runFrames();
    expect(appStore.getState().terminal).toBe('ok\n[err] warn\n');
    onCommandOutput({ stream: 'stdout', line: 'x'.repeat(MAX_TERMINAL_CHARS + 10) });
    runFrames();
    expect(appStore.getState().terminal).toBe('x'.repeat(MAX_TERMINAL_CHARS - 1) + '\n');
  });

  it('lets the lines through when no frame is drawn', () => {
    onCommandOutput({ stream: 'stdout', line: 'hidden' });
    expect(appStore.getState().terminal).toBe('');
    vi.advanceTimersByTime(150);
    expect(appStore.getState().terminal).toBe('hidden\n');
  });
});
