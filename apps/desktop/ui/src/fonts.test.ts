// @vitest-environment jsdom
// Font stacks fitted to the families the system has: the same fonts in the end, without the
// look-ups of families that would draw nothing.
import { afterEach, describe, expect, it } from 'vitest';

import { dropMissingFonts, foundFamiliesOnly } from './fonts';

const TEXT = 'Inter, "Segoe UI Variable", "Microsoft YaHei", system-ui, sans-serif';

describe('foundFamiliesOnly', () => {
  it.each([
    ['nothing installed', TEXT, [], 'sans-serif'],
    ['system-ui found', TEXT, ['system-ui'], 'system-ui, sans-serif'],
    ['named families compare without case and blanks', TEXT, ['inter', 'MicrosoftYaHei'], '"Inter", "Microsoft YaHei", sans-serif'],
    ['unquoted names of several words', 'Segoe UI Variable,  Noto  Sans, serif', ['Noto Sans'], '"Noto Sans", serif'],
    ['single quotes', "'Cascadia Code', Consolas, monospace", ['Consolas'], '"Consolas", monospace'],
    ['a quoted generic name is a family name', '"sans-serif", Sans-Serif', [], 'sans-serif'],
    ['every family found: unchanged', TEXT, ['Inter', 'Segoe UI Variable', 'Microsoft YaHei', 'system-ui'], null],
    ['nothing would be left: unchanged', 'Inter, "Segoe UI"', [], null],
    ['engine keywords stay', 'Inter, -webkit-body', [], '-webkit-body'],
    ['var() is not a list of families', 'var(--code-font)', [], null],
    ['an escape is left alone', '"A\\"B", serif', [], null],
    ['an unclosed quote is left alone', '"Inter, serif', [], null],
    ['an empty entry is left alone', 'Inter,, serif', [], null],
  ])('%s', (_, stack, installed, expected) => {
    const found = new Set(installed.map((name) => name.replace(/ /g, '').toLowerCase()));
    expect(foundFamiliesOnly(stack, found)).toBe(expected);
  });
});

describe('dropMissingFonts', () => {
  afterEach(() => {
    document.head.innerHTML = '';
    document.documentElement.removeAttribute('style');
  });

  function sheet(css: string): void {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.append(style);
  }

  it('gives the document element the fitted text font and the named stack properties', () => {
    sheet(`:root { --code-font: "Cascadia Code", Consolas, monospace; --accent: #b8f36a; font-family: ${TEXT}; }`);
    dropMissingFonts(['DejaVu Sans', 'Consolas'], ['--code-font', '--accent']);
    const own = document.documentElement.style;
    expect(own.getPropertyValue('font-family')).toBe('sans-serif');
    expect(own.getPropertyValue('--code-font')).toBe('"Consolas", monospace');
    expect(own.getPropertyValue('--accent')).toBe('');
  });

  it('leaves the document alone without the shell’s list', () => {
    sheet(`:root { font-family: ${TEXT}; }`);
    dropMissingFonts(undefined, ['--code-font']);
    expect(document.documentElement.getAttribute('style')).toBeNull();
  });
});
