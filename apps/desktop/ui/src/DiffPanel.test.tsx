// @vitest-environment jsdom
// Splitting a unified diff into the before and after texts, and the panel around the viewer.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { DiffPanel, splitUnifiedDiff } from './DiffPanel';

afterEach(cleanup);

describe('splitUnifiedDiff', () => {
  const cases: Array<{ name: string; diff: string; before: string; after: string }> = [
    {
      name: 'headers dropped, context on both sides, changes on one',
      diff: '--- a/f.txt\n+++ b/f.txt\n@@ -1,2 +1,2 @@\n same\n-old\n+new',
      before: 'same\nold',
      after: 'same\nnew',
    },
    {
      name: 'a trailing line feed gives an empty last line on both sides',
      diff: '--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n',
      before: 'a\n',
      after: 'b\n',
    },
    {
      name: 'the no-newline marker goes whole into both texts',
      diff: '@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b',
      before: 'a\n\\ No newline at end of file',
      after: '\\ No newline at end of file\nb',
    },
    {
      name: 'inside a hunk a removed "--x" and an added "++y" are changes, not headers',
      diff: '--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n keep\n---x\n+++y',
      before: 'keep\n--x',
      after: 'keep\n++y',
    },
    {
      name: 'a second file after a finished hunk has its headers dropped again',
      diff: '--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-c\n+d',
      before: 'a\nc',
      after: 'b\nd',
    },
    {
      name: 'a hunk header without counts holds one line on each side',
      diff: '@@ -3 +3 @@\n-x\n+y\n--- a/next\n+++ b/next',
      before: 'x',
      after: 'y',
    },
    { name: 'an empty diff', diff: '', before: '', after: '' },
  ];

  it.each(cases)('$name', ({ diff, before, after }) => {
    expect(splitUnifiedDiff(diff)).toEqual([before, after]);
  });
});

describe('DiffPanel', () => {
  it('without a change shows its hint', () => {
    const { container } = render(<DiffPanel change={null} />);
    expect(container.querySelector('.empty-panel')!.textContent).toBe('Agent 修改文件后，可在这里审查 Diff。');
  });

  it('titles the change with its path and the two sides', () => {
    const change = { id: 'c', taskId: 't', relativePath: 'src/a.ts', diff: '@@ -1 +1 @@\n-a\n+b', createdAt: '' };
    const { container } = render(<DiffPanel change={change} />);
    expect(container.querySelector('.diff-panel .panel-title')!.textContent).toBe('src/a.ts');
    expect(container.textContent).toContain('修改前');
    expect(container.textContent).toContain('修改后');
  });
});
