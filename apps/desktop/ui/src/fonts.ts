// The style sheet's font stacks name the fonts of several systems. A named family that this
// system lacks draws nothing, yet the web engine looks it up again, slowly, for every size and
// weight of text (here some 2 ms each: most of the time between the first render and the first
// paint). When the shell lists the families the engine finds, the stacks lose the others before
// anything is drawn, so the text comes out in the same fonts, sooner. (The stacks are read where
// they take effect, on the document element: a walk through every rule of the style sheet costs
// more than the look-ups it would save.)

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

// Fits the stacks that the document element holds: its font-family, which the text inherits,
// and the custom properties named in `stackProperties` (the code font). The element's own style
// takes the fitted stacks; without the shell's list everything stays as it is.
export function dropMissingFonts(
  families: readonly string[] | undefined,
  stackProperties: readonly string[] = [],
  root: HTMLElement = document.documentElement,
): void {
  if (!Array.isArray(families)) return;
  const found = new Set(families.map(fold));
  const computed = getComputedStyle(root);
  for (const property of ['font-family', ...stackProperties]) {
    const kept = foundFamiliesOnly(computed.getPropertyValue(property), found);
    if (kept !== null) root.style.setProperty(property, kept);
  }
}
