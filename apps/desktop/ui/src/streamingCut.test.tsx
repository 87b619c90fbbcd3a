// @vitest-environment jsdom
// The shown part of a long streamed answer reads as the whole answer would at the same place: a
// fenced block that began before the cut still holds the code after it, and the text after the
// block's end is not code.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { MarkdownView } from './MarkdownView';
import { MAX_STREAMING_CHARS, STREAMING_CUT_NOTE, streamingAnswer } from './streaming';
import type { EventEnvelope } from './types';

afterEach(cleanup);

const delta = (text: string): EventEnvelope => ({
  version: 1,
  type: 'assistant.delta',
  taskId: 't',
  sessionId: 's',
  requestId: 'r',
  sequence: 0,
  timestamp: '2026-01-01T00:00:00Z',
  payload: { text, cumulative: false },
});

const codeLines = (count: number) => 'let x = 1;\n'.repeat(count);
const codeLength = Math.ceil(MAX_STREAMING_CHARS / 'let x = 1;\n'.length) + 10;

// `head`, code lines and `end`, of exactly `length` characters.
function exactly(length: number, head: string, end: string): string {
  const room = length - head.length - end.length;
  const line = 'let x = 1;\n';
  const lines = Math.floor(room / line.length) - 1;
  return head + line.repeat(lines) + `//${'-'.repeat(room - lines * line.length - 3)}\n` + end;
}

describe('the shown part of a long answer', () => {
  const cases: Array<{ name: string; deltas: string[] }> = [
    { name: 'a backtick block opened in the same delta', deltas: [`intro\n\n\`\`\`ts\n${codeLines(codeLength)}\`\`\`\n\nLAST WORDS\n`] },
    { name: 'a tilde block opened in an earlier delta', deltas: ['intro\n\n~~~~\n', codeLines(codeLength), '~~~~\n\nLAST WORDS\n'] },
    { name: 'a fence line split across deltas', deltas: ['intro\n\n`', '``\n', codeLines(codeLength), '```\n\nLAST WORDS\n'] },
    {
      name: 'a block opened and closed before the one that spans the cut',
      deltas: ['```\nfirst\n```\n\ntext\n\n```py\n', codeLines(codeLength), '```\n\nLAST WORDS\n'],
    },
    // The last delta is the shown part exactly: the cut falls inside the block's fence line.
    { name: 'a cut inside the fence line', deltas: ['intro\n\n``', exactly(MAX_STREAMING_CHARS, '`ts\n', '```\n\nLAST WORDS\n')] },
  ];

  it.each(cases)('$name', ({ deltas }) => {
    const { text } = streamingAnswer(deltas.map(delta));
    expect(text.startsWith(STREAMING_CUT_NOTE)).toBe(true);
    const { container } = render(<MarkdownView content={text} />);
    const view = container.querySelector('.markdown') as HTMLElement;
    const code = [...view.querySelectorAll('pre')].map((block) => block.textContent ?? '').join('');
    expect(code).toContain('let x = 1;');
    expect(code).not.toContain('LAST WORDS');
    expect(view.textContent).toContain('LAST WORDS');
  });

  it('a block that ended before the cut leaves the shown part as prose', () => {
    const { text } = streamingAnswer([delta('```\nold\n```\n\n'), delta('word '.repeat(MAX_STREAMING_CHARS / 4))]);
    const { container } = render(<MarkdownView content={text} />);
    expect(container.querySelector('pre')).toBeNull();
  });
});
