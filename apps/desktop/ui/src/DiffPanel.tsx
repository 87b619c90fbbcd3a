// The diff panel, loaded the first time the diff tab is drawn: one file change side by side.
import ReactDiffViewer from 'react-diff-viewer-continued';

import type { FileChange } from './types';

const HUNK_HEADER = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;

// The before text and the after text of a unified diff. File headers and hunk headers are
// dropped; inside a hunk, whose header gives its line counts, every line belongs to the hunk, so
// a removed line "--x" or an added line "++x" is kept as a change of the line "-x" or "+x".
export function splitUnifiedDiff(diff: string): [string, string] {
  const before: string[] = [];
  const after: string[] = [];
  let oldLeft = 0;
  let newLeft = 0;
  for (const line of diff.split('\n')) {
    const inHunk = oldLeft > 0 || newLeft > 0;
    if (!inHunk && (line.startsWith('---') || line.startsWith('+++'))) continue;
    if (line.startsWith('@@') && !inHunk) {
      const counts = HUNK_HEADER.exec(line);
      if (counts) {
        oldLeft = counts[1] === undefined ? 1 : Number(counts[1]);
        newLeft = counts[2] === undefined ? 1 : Number(counts[2]);
      }
      continue;
    }
    if (line.startsWith('-')) {
      before.push(line.slice(1));
      oldLeft = Math.max(0, oldLeft - 1);
    } else if (line.startsWith('+')) {
      after.push(line.slice(1));
      newLeft = Math.max(0, newLeft - 1);
    } else {
      const text = line.startsWith(' ') ? line.slice(1) : line;
      before.push(text);
      after.push(text);
      if (!line.startsWith('\\')) {
        oldLeft = Math.max(0, oldLeft - 1);
        newLeft = Math.max(0, newLeft - 1);
      }
    }
  }
  return [before.join('\n'), after.join('\n')];
}

export function DiffPanel({ change }: { change: FileChange | null }) {
  if (!change) return <div className="empty-panel">Agent 修改文件后，可在这里审查 Diff。</div>;
  const [oldValue, newValue] = splitUnifiedDiff(change.diff);
  return (
    <div className="diff-panel">
      <div className="panel-title">{change.relativePath}</div>
      <ReactDiffViewer
        oldValue={oldValue}
        newValue={newValue}
        splitView
        useDarkTheme
        leftTitle="修改前"
        rightTitle="修改后"
        // The page's policy admits no worker made from generated script; the diff is worked out here.
        disableWorker
      />
    </div>
  );
}
