// The interface's syntax highlighter: eleven grammars and their further names, registered once
// when the interface loads. Highlighting yields an element tree, never markup text.
import bash from 'highlight.js/lib/languages/bash';
import css from 'highlight.js/lib/languages/css';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import markdown from 'highlight.js/lib/languages/markdown';
import powershell from 'highlight.js/lib/languages/powershell';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import type { Root } from 'hast';
import { createLowlight } from 'lowlight';

const lowlight = createLowlight();
lowlight.register({ bash, css, javascript, json, markdown, powershell, python, rust, sql, typescript, xml });
lowlight.registerAlias({
  bash: ['sh', 'shell'],
  javascript: ['js', 'jsx'],
  typescript: ['ts', 'tsx'],
  xml: ['html'],
});

// Whether a language name (any letter case) selects one of the grammars.
export function knownLanguage(name: string): boolean {
  return lowlight.registered(name.toLowerCase());
}

// Highlights `text` with the named grammar when it is known, else with the grammar that scores
// highest on it; null when none scores above zero (the text then stays uncoloured).
export function highlightCode(text: string, language: string | null): Root | null {
  if (language !== null && knownLanguage(language)) return lowlight.highlight(language.toLowerCase(), text);
  const detected = lowlight.highlightAuto(text);
  return detected.data?.language ? detected : null;
}
