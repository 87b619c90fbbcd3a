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
  shown[0] = tail(shown[0], shown[0].length - (chars - MAX_STREAMING_CHARS));
  return { held: true, text: STREAMING_CUT_NOTE + shown.join('') };
}
