// The style sheet's font stacks name the fonts of several systems. A named family that this
// system lacks draws nothing, yet the web engine looks it up again, slowly, for every size and
// weight of text (here some 2 ms each: most of the time between the first render and the first
// paint). When the shell lists the families the engine finds, the stacks lose the others before
// anything is drawn, so the text comes out in the same fonts, sooner.

// Generic families always resolve, except system-ui, which the shell lists when it does.
const GENERIC_FAMILIES = new Set([
  'serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'math', 'emoji', 'fangsong',
  'ui-serif', 'ui-sans-serif', 'ui-monospace', 'ui-rounded',
]);

interface Family {
  name: string;
  quoted: boolean;
}

// Family names compare as fontconfig compares them: without regard to (ASCII) case and blanks.
function fold(name: string): string {
  return name.replace(/ /g, '').replace(/[A-Z]/g, (c) => c.toLowerCase());
}

const IDENTIFIERS = /^-?[\p{L}_][\p{L}\p{N}_-]*(?:\s+-?[\p{L}_][\p{L}\p{N}_-]*)*$/u;

// The entries of a font-family value, or null when it holds anything else (var(), escapes).
function familyEntries(stack: string): Family[] | null {
  const entries: Family[] = [];
  let rest = stack.trim();
  while (rest !== '') {
    let entry: Family;
    const quote = rest[0];
    if (quote === '"' || quote === "'") {
      const end = rest.indexOf(quote, 1);
      if (end < 0) return null;
      const name = rest.slice(1, end);
      if (name.includes('\\') || name.includes('"')) return null;
      entry = { name, quoted: true };
      rest = rest.slice(end + 1).trim();
    } else {
      const comma = rest.indexOf(',');
      const name = (comma < 0 ? rest : rest.slice(0, comma)).trim();
      if (!IDENTIFIERS.test(name)) return null;
      entry = { name: name.replace(/\s+/g, ' '), quoted: false };
      rest = comma < 0 ? '' : rest.slice(comma);
    }
    entries.push(entry);
    if (rest === '') break;
    if (rest[0] !== ',') return null;
    rest = rest.slice(1).trim();
    if (rest === '') return null;
  }
  return entries.length > 0 ? entries : null;
}

// A generic family or another keyword of the engine's (never quoted).
function isKeyword(family: Family): boolean {
  if (family.quoted) return false;
  const keyword = family.name.toLowerCase();
  return keyword === 'system-ui' || GENERIC_FAMILIES.has(keyword) || keyword.startsWith('-webkit-');
}

function isFound(family: Family, found: ReadonlySet<string>): boolean {
  if (!isKeyword(family)) return found.has(fold(family.name));
  return family.name.toLowerCase() !== 'system-ui' || found.has('system-ui');
}

// `stack` without the families that `found` (folded names) lacks; null when nothing would go,
// when nothing would be left, or when the value is not a plain list of families.
export function foundFamiliesOnly(stack: string, found: ReadonlySet<string>): string | null {
  const entries = familyEntries(stack);
  if (entries === null) return null;
  const kept = entries.filter((family) => isFound(family, found));
  if (kept.length === entries.length || kept.length === 0) return null;
  return kept.map((family) => (isKeyword(family) ? family.name.toLowerCase() : `"${family.name}"`)).join(', ');
}

function styleRules(rules: CSSRuleList, into: CSSStyleRule[] = []): CSSStyleRule[] {
  for (const rule of Array.from(rules)) {
    if ('style' in rule && 'selectorText' in rule) into.push(rule as CSSStyleRule);
    if ('cssRules' in rule) styleRules((rule as CSSGroupingRule).cssRules, into);
  }
  return into;
}

// Drops the families that `families` (the shell's list) lacks from every font-family
// declaration of the document's style sheets and from the custom properties those use.
// Without a list (outside the shell) the sheets stay as they are.
export function dropMissingFonts(families: readonly string[] | undefined, sheets: StyleSheetList = document.styleSheets): void {
  if (!Array.isArray(families)) return;
  const found = new Set(families.map(fold));
  const rules: CSSStyleRule[] = [];
  for (const sheet of Array.from(sheets)) {
    try {
      styleRules((sheet as CSSStyleSheet).cssRules, rules);
    } catch {
      // A sheet whose rules cannot be read is left alone.
    }
  }
  const stackProperties = new Set(['font-family']);
  for (const rule of rules) {
    for (const match of rule.style.getPropertyValue('font-family').matchAll(/var\(\s*(--[\w-]+)/g)) {
      stackProperties.add(match[1]);
    }
  }
  for (const rule of rules) {
    for (const property of stackProperties) {
      const value = rule.style.getPropertyValue(property);
      if (value === '') continue;
      const kept = foundFamiliesOnly(value, found);
      if (kept !== null) rule.style.setProperty(property, kept, rule.style.getPropertyPriority(property));
    }
  }
}
