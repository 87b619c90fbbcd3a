// The answer that the agent is streaming, built from the held "assistant.delta" events.
import { isObject } from './types';
import type { EventEnvelope } from './types';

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

// A cumulative last delta stands alone; otherwise every held delta's text is joined in order.
export function streamingAnswer(events: readonly EventEnvelope[]): StreamingAnswer {
  const deltas = events.filter((event) => event.type === 'assistant.delta');
  if (deltas.length === 0) return { held: false, text: '' };
  const last = deltas[deltas.length - 1].payload;
  if (isObject(last) && last.cumulative === true) return { held: true, text: deltaText(last) };
  return { held: true, text: deltas.map((event) => deltaText(event.payload)).join('') };
}
