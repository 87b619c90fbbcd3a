// Text from outside shown so that every character of it can be seen: control characters, bidi
// controls (which reorder what is shown), invisible and look-alike blank characters appear as
// escapes (`\t`, `\u{202E}`) in a span of class `escape`; a line feed shows as `\n` and still
// breaks the line. Nothing is dropped or cut.

// Characters shown as escapes: controls and format characters (bidi controls, zero-width
// characters, the byte-order mark, tags), surrogates and private-use characters, the line and
// paragraph separators, every blank but the plain space, and the characters that render as
// nothing (fillers, variation selectors, the combining grapheme joiner, the Braille blank).
const HIDDEN =
  /[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Zl}\p{Zp}\u00A0\u1680\u2000-\u200A\u202F\u205F\u3000\u034F\u115F\u1160\u17B4\u17B5\u180B-\u180F\u2800\u3164\uFE00-\uFE0F\uFFA0\u{E0100}-\u{E01EF}]/gu;

const NAMED: Record<string, string> = { '\t': '\\t', '\n': '\\n', '\r': '\\r' };

// The escape that shows `char`.
export function escapeOf(char: string): string {
  const named = NAMED[char];
  if (named !== undefined) return named;
  const code = char.codePointAt(0) ?? 0;
  return `\\u{${code.toString(16).toUpperCase().padStart(4, '0')}}`;
}

export type TextPiece = { text: string; escape: boolean };

// `text` as plain runs and escapes, in order.
export function visiblePieces(text: string): TextPiece[] {
  const pieces: TextPiece[] = [];
  let last = 0;
  for (const match of text.matchAll(HIDDEN)) {
    const at = match.index ?? 0;
    if (at > last) pieces.push({ text: text.slice(last, at), escape: false });
    pieces.push({ text: escapeOf(match[0]), escape: true });
    if (match[0] === '\n') pieces.push({ text: '\n', escape: false });
    last = at + match[0].length;
  }
  if (last < text.length) pieces.push({ text: text.slice(last), escape: false });
  return pieces;
}

// A field that a request lacks shows as nothing rather than failing the whole card.
export function VisibleText({ text }: { text: string | null | undefined }) {
  return visiblePieces(text == null ? '' : String(text)).map((piece, index) =>
    piece.escape ? (
      <span className="escape" key={index}>
        {piece.text}
      </span>
    ) : (
      piece.text
    ),
  );
}
