// @vitest-environment jsdom
// Markdown rendering: raw HTML stays text, link targets are filtered, fenced code is coloured by
// its language or by detection, and nothing of the input becomes markup.
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { languageWord, MarkdownView } from './MarkdownView';

afterEach(cleanup);

function renderMarkdown(content: string): HTMLElement {
  const { container } = render(<MarkdownView content={content} />);
  return container.querySelector('.markdown') as HTMLElement;
}

describe('MarkdownView', () => {
  it('shows raw HTML, block or inline, as its literal text', () => {
    const view = renderMarkdown('a <b>bold</b> word<br>\n\n<div onclick="x()">block</div>\n\n<script>alert(1)</script>');
    expect(view.querySelector('b, br, div, script')).toBeNull();
    expect(view.textContent).toContain('<b>bold</b>');
    expect(view.textContent).toContain('<div onclick="x()">block</div>');
    expect(view.textContent).toContain('<script>alert(1)</script>');
  });

  it.each([
    ['https://example.com/x', 'https://example.com/x'],
    ['HTTP://example.com', 'HTTP://example.com'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['xmpp:me@host', 'xmpp:me@host'],
    ['javascript:alert(1)', ''],
    ['data:text/html,hi', ''],
    ['file:///etc/passwd', ''],
    ['docs/readme.md', 'docs/readme.md'],
    ['#section', '#section'],
    ['./a:b', './a:b'],
  ])('link target %s becomes %s', (target, href) => {
    const view = renderMarkdown(`[x](${target})`);
    expect(view.querySelector('a')!.getAttribute('href')).toBe(href);
  });

  it('filters image sources the same way', () => {
    const view = renderMarkdown('![a](data:image/png;base64,AAAA) ![b](icon.png)');
    // An emptied source is left off the element, so nothing is requested.
    const sources = [...view.querySelectorAll('img')].map((img) => img.getAttribute('src') ?? '');
    expect(sources).toEqual(['', 'icon.png']);
  });

  it.each(['py', 'PY', 'python'])('a block fenced as %s is coloured as Python and loses its last line break', (info) => {
    const view = renderMarkdown('```' + info + '\ndef f():\n    return 1\n```');
    const code = view.querySelector('pre > code')!;
    expect(code.className).toBe(`language-${info}`);
    expect(code.querySelector('.hljs-keyword')?.textContent).toBe('def');
    expect(code.textContent).toBe('def f():\n    return 1');
  });

  it('a block fenced as shell is coloured with the bash grammar', () => {
    const view = renderMarkdown('```shell\necho "hi" && exit 1\n```');
    expect(view.querySelector('pre > code .hljs-built_in, pre > code .hljs-string')).not.toBeNull();
  });

  it('an unknown language falls back to detection, and text nothing scores on stays whole', () => {
    const detected = renderMarkdown('```c++\nfunction f() { return "x"; }\nconst a = 1;\n```');
    expect(detected.querySelector('pre > code')!.className).toBe('language-c++');
    expect(detected.querySelector('pre > code span')).not.toBeNull();

    const plain = renderMarkdown('```nosuchlang\nzz\n```');
    expect(plain.querySelector('pre > code')!.textContent).toBe('zz');
  });

  it('colours neither inline code, indented blocks nor unlabelled fences', () => {
    const view = renderMarkdown('`def x`\n\n    def f(): pass\n\n```\ndef g(): pass\n```');
    const codes = [...view.querySelectorAll('code')];
    expect(codes).toHaveLength(3);
    for (const code of codes) {
      expect(code.querySelector('span')).toBeNull();
      expect(code.className).toBe('');
    }
  });

  it('keeps markup inside code blocks as text', () => {
    const view = renderMarkdown('```html\n<img src=x onerror="alert(1)">\n```');
    expect(view.querySelector('img')).toBeNull();
    expect(view.querySelector('pre > code')!.textContent).toBe('<img src=x onerror="alert(1)">');
  });

  it('renders GitHub tables, task lists, strikethrough and bare links', () => {
    const view = renderMarkdown('| a |\n|---|\n| b |\n\n- [x] done\n- [ ] open\n\n~~gone~~ www.example.com');
    expect(view.querySelector('table td')!.textContent).toBe('b');
    const boxes = [...view.querySelectorAll('input[type=checkbox]')] as HTMLInputElement[];
    expect(boxes.map((box) => [box.disabled, box.checked])).toEqual([[true, true], [true, false]]);
    expect(view.querySelector('del')!.textContent).toBe('gone');
    expect(view.querySelector('a')!.getAttribute('href')).toBe('http://www.example.com');
  });

  it('an empty text renders an empty container', () => {
    expect(renderMarkdown('').innerHTML).toBe('');
  });

  it.each([
    ['language-c++', 'c'],
    ['language-py', 'py'],
    ['language-', null],
    ['language-+x', null],
  ])('languageWord(%s) is %s', (className, word) => {
    expect(languageWord(className)).toBe(word);
  });
});
