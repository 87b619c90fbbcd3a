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
  });

  function sheet(css: string): CSSStyleSheet {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.append(style);
    return style.sheet!;
  }

  it('fits every font-family declaration and the custom properties they use', () => {
    const rules = sheet(`
      :root { --code-font: "Cascadia Code", Consolas, monospace; --accent: #b8f36a; font-family: ${TEXT}; }
      @media (max-width: 1200px) { .terminal { font-family: var(--code-font); } .title { font-family: Inter, serif !important; } }
    `).cssRules;
    dropMissingFonts(['DejaVu Sans', 'Consolas']);
    const root = (rules[0] as CSSStyleRule).style;
    expect(root.getPropertyValue('font-family')).toBe('sans-serif');
    expect(root.getPropertyValue('--code-font').trim()).toBe('"Consolas", monospace');
    expect(root.getPropertyValue('--accent').trim()).toBe('#b8f36a');
    const media = (rules[1] as CSSMediaRule).cssRules;
    expect((media[0] as CSSStyleRule).style.getPropertyValue('font-family')).toBe('var(--code-font)');
    expect((media[1] as CSSStyleRule).style.getPropertyValue('font-family')).toBe('serif');
    expect((media[1] as CSSStyleRule).style.getPropertyPriority('font-family')).toBe('important');
  });

  it('leaves the sheets alone without the shell’s list', () => {
    const rule = sheet(`:root { font-family: ${TEXT}; }`).cssRules[0] as CSSStyleRule;
    dropMissingFonts(undefined);
    expect(rule.style.getPropertyValue('font-family')).toBe(TEXT);
  });
});
