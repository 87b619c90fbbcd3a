// The answer that the agent is streaming, built from the held "assistant.delta" events.
import { isObject } from './types';
import type { EventEnvelope } from './types';

// The streaming article shows at most the newest this many characters of the answer: the page
// lays out and renders every character it shows, at tens of bytes each, and the held deltas may
// hold millions (each arrives within 4 MiB). Only the shown part is ever joined.
export const MAX_STREAMING_CHARS = 256 * 1024;
// Put before the shown part when the answer is longer.
export const STREAMING_CUT_NOTE = '…（回答较长，这里只显示最后一部分）\n\n';

export interface StreamingAnswer {
  // Whether any delta is held: the streaming article shows even while its text is empty.
  held: boolean;
  text: string;
}

function deltaText(payload: unknown): string {
  if (!isObject(payload)) return '';
  const text = payload.text;
  if (text === undefined || text === null) return '';
  return typeof text === 'string' ? text : String(text);
}

// The last `chars` characters of `text`, not starting inside a surrogate pair.
function tail(text: string, chars: number): string {
  let start = text.length - chars;
  const code = text.charCodeAt(start);
  if (code >= 0xdc00 && code <= 0xdfff) start += 1;
  return text.slice(start);
}

// A fence line: up to three spaces, then three or more backticks or tildes, then the rest of it.
const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})([^\n]*)$/gm;
// The start of a line that a delta leaves unended and the next goes on with (a fence line is short).
const CARRIED_CHARS = 256;

// The fence line of the fenced block still open where `pieces`, read as one text, end; null when
// none is. The block that spans a cut opens again after the note, so that the code after the cut
// stays code and what follows the block's end stays text. The pieces are scanned, never joined.
function openFence(pieces: readonly string[]): string | null {
  let open: { marker: string; line: string } | null = null;
  const take = (line: string, marker: string, rest: string) => {
    if (open === null) {
      if (!(marker[0] === '`' && rest.includes('`'))) open = { marker, line };
    } else if (marker[0] === open.marker[0] && marker.length >= open.marker.length && rest.trim() === '') {
      open = null;
    }
  };
  let carried = '';
  for (const piece of pieces) {
    if (piece.length === 0) continue;
    let from = 0;
    if (carried !== '') {
      const end = piece.indexOf('\n');
      if (end < 0) {
        carried = (carried + piece.slice(0, CARRIED_CHARS)).slice(0, CARRIED_CHARS);
        continue;
      }
      const line = carried + piece.slice(0, Math.min(end, CARRIED_CHARS));
      const match = /^ {0,3}(`{3,}|~{3,})(.*)$/.exec(line);
      if (match) take(line, match[1], match[2]);
      carried = '';
      from = end + 1;
    }
    const lastBreak = piece.lastIndexOf('\n');
    const ended = lastBreak < from ? from : lastBreak + 1;
    FENCE_LINE.lastIndex = from;
    for (let match = FENCE_LINE.exec(piece); match !== null && match.index < ended; match = FENCE_LINE.exec(piece)) {
      take(match[0], match[1], match[2]);
    }
    carried = piece.slice(ended, ended + CARRIED_CHARS);
  }
  return open === null ? null : (open as { line: string }).line;
}

// A cumulative last delta stands alone; otherwise every held delta's text is joined in order.
// Of an answer longer than MAX_STREAMING_CHARS, the newest part goes after STREAMING_CUT_NOTE.
export function streamingAnswer(events: readonly EventEnvelope[]): StreamingAnswer {
  const deltas = events.filter((event) => event.type === 'assistant.delta');
  if (deltas.length === 0) return { held: false, text: '' };
  const last = deltas[deltas.length - 1].payload;
  const texts = isObject(last) && last.cumulative === true ? [deltaText(last)] : deltas.map((event) => deltaText(event.payload));
  const shown: string[] = [];
  let chars = 0;
  for (let i = texts.length - 1; i >= 0 && chars <= MAX_STREAMING_CHARS; i -= 1) {
    shown.push(texts[i]);
    chars += texts[i].length;
  }
  shown.reverse();
  if (chars <= MAX_STREAMING_CHARS) return { held: true, text: shown.join('') };
  const first = shown[0];
  shown[0] = tail(first, first.length - (chars - MAX_STREAMING_CHARS));
  const cutAway = [...texts.slice(0, texts.length - shown.length), first.slice(0, first.length - shown[0].length)];
  // A cut inside a line: that line is read whole, for it may be a fence line.
  const lastCut = [...cutAway].reverse().find((piece) => piece.length > 0);
  const firstShown = shown.find((piece) => piece.length > 0) ?? '';
  const lineEnd = firstShown.indexOf('\n');
  if (lastCut !== undefined && !lastCut.endsWith('\n') && lineEnd >= 0 && lineEnd < CARRIED_CHARS) {
    cutAway.push(firstShown.slice(0, lineEnd + 1));
  }
  const fence = openFence(cutAway);
  return { held: true, text: STREAMING_CUT_NOTE + (fence === null ? '' : `${fence}\n`) + shown.join('') };
}
