// @vitest-environment jsdom
// The entry: the interface renders into #root, and once its first frame is drawn the Markdown
// module is loaded, before any conversation asks for it.
import { act } from '@testing-library/react';
import { expect, it, vi } from 'vitest';

import { loadedMarkdownView } from './markdownModule';
import { installFakeShell } from './testing/fakeShell';

it('loads the Markdown module after the first frame, with no conversation shown', async () => {
  installFakeShell({ restore_login: () => null });
  const frames: FrameRequestCallback[] = [];
  vi.stubGlobal('requestAnimationFrame', (fn: FrameRequestCallback) => frames.push(fn));
  document.body.innerHTML = '<div id="root"></div>';
  await act(async () => {
    await import('./main');
  });
  expect(document.getElementById('root')!.childElementCount).toBeGreaterThan(0);
  expect(document.querySelector('.conversation')).toBeNull();
  expect(loadedMarkdownView()).toBeNull();
  frames.splice(0).forEach((fn) => fn(0));
  await vi.waitFor(() => expect(loadedMarkdownView()).not.toBeNull(), { timeout: 100000 });
  vi.unstubAllGlobals();
});
