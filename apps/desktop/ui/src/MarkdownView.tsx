// Message text as Markdown with GitHub's extensions; fenced code coloured by the highlighter.
// Raw HTML in the text shows as its literal characters, and link targets keep only relative
// addresses and the schemes http, https, irc, ircs, mailto and xmpp (the renderer's defaults).
import { memo, useMemo } from 'react';
import type { ComponentPropsWithoutRef, MouseEvent, ReactNode } from 'react';
import { toJsxRuntime } from 'hast-util-to-jsx-runtime';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import Markdown from 'react-markdown';
import type { Components, ExtraProps } from 'react-markdown';
import remarkGfm from 'remark-gfm';

import { highlightCode } from './highlighter';

const remarkPlugins = [remarkGfm];

// The language word of a code element's class: the run of letters, digits and underscores right
// after "language-" (so c++ gives c), or null.
export function languageWord(className: string): string | null {
  const match = /language-(\w+)/.exec(className);
  return match ? match[1] : null;
}

function plainText(children: ReactNode): string {
  if (typeof children === 'string') return children;
  if (Array.isArray(children)) return children.map(plainText).join('');
  return '';
}

function CodeElement({ className, children }: ComponentPropsWithoutRef<'code'> & ExtraProps) {
  if (!className) return <code>{children}</code>;
  const text = plainText(children).replace(/\n$/, '');
  const tree = highlightCode(text, languageWord(className));
  if (tree === null) return <code className={className}>{text}</code>;
  return <code className={className}>{toJsxRuntime(tree, { Fragment, jsx, jsxs })}</code>;
}

// Links are inert inside the window: following one must never replace the interface. Only jumps
// within the page (footnotes) go through.
function holdLinks(event: MouseEvent<HTMLDivElement>) {
  const link = (event.target as Element).closest?.('a');
  if (link && !(link.getAttribute('href') ?? '').startsWith('#')) event.preventDefault();
}

// Parses and colours the text again only when it changes: a conversation that renders again
// for a streamed event does not pay for every message it holds.
export const MarkdownView = memo(function MarkdownView({ content }: { content: string }) {
  const components = useMemo<Components>(() => ({ code: CodeElement }), []);
  return (
    <div className="markdown" onClick={holdLinks}>
      <Markdown remarkPlugins={remarkPlugins} components={components}>
        {content}
      </Markdown>
    </div>
  );
});
