// The streamed answer built from "assistant.delta" events: incremental, cumulative and odd payloads.
import { describe, expect, it } from 'vitest';

import { MAX_STREAMING_CHARS, STREAMING_CUT_NOTE, streamingAnswer } from './streaming';
import type { EventEnvelope } from './types';

const event = (type: string, payload: unknown): EventEnvelope => ({
  version: 1,
  type,
  taskId: 't',
  sessionId: 's',
  requestId: 'r',
  sequence: 0,
  timestamp: '2026-01-01T00:00:00Z',
  payload,
});
const delta = (payload: unknown) => event('assistant.delta', payload);

describe('streamingAnswer', () => {
  const cases: Array<{ name: string; events: EventEnvelope[]; held: boolean; text: string }> = [
    { name: 'no events', events: [], held: false, text: '' },
    { name: 'incremental deltas join', events: [delta({ text: 'Hel' }), delta({ text: 'lo' })], held: true, text: 'Hello' },
    {
      name: 'a cumulative last delta stands alone',
      events: [delta({ text: 'Hel' }), delta({ text: 'lo' }), delta({ text: 'Hi all', cumulative: true })],
      held: true,
      text: 'Hi all',
    },
    {
      name: 'after a cumulative delta an incremental one joins all texts',
      events: [delta({ text: 'Hi', cumulative: true }), delta({ text: '!' })],
      held: true,
      text: 'Hi!',
    },
    {
      name: 'other types and near-miss types do not count',
      events: [event('assistant.final', { text: 'x' }), event('assistant.delta.extra', { text: 'y' }), delta({ text: 'z' })],
      held: true,
      text: 'z',
    },
    {
      name: 'missing, null and non-text texts',
      events: [delta({}), delta({ text: null }), delta({ text: 7 }), delta({ text: 'a' })],
      held: true,
      text: '7a',
    },
    { name: 'a null payload adds nothing but still shows the article', events: [delta(null)], held: true, text: '' },
    {
      name: 'a payload that is not an object counts as not cumulative',
      events: [delta({ text: 'a' }), delta('cumulative')],
      held: true,
      text: 'a',
    },
    { name: 'cumulative must be exactly true', events: [delta({ text: 'a' }), delta({ text: 'b', cumulative: 'true' })], held: true, text: 'ab' },
  ];

  it.each(cases)('$name', ({ events, held, text }) => {
    expect(streamingAnswer(events)).toEqual({ held, text });
  });

  // Deltas of millions of characters (each arrives within 4 MiB): the article shows the newest
  // MAX_STREAMING_CHARS of the answer after the note, never a pair of surrogates cut in two.
  const big = (char: string, count: number) => delta({ text: char.repeat(count) });
  const longCases: Array<{ name: string; events: EventEnvelope[]; end: string }> = [
    { name: 'of one long delta its end', events: [big('a', 4 << 20)], end: 'a'.repeat(MAX_STREAMING_CHARS) },
    {
      name: 'of many deltas the newest, across their joins',
      events: [big('a', 3 << 20), big('b', MAX_STREAMING_CHARS - 10), delta({ text: 'c'.repeat(10) })],
      end: 'b'.repeat(MAX_STREAMING_CHARS - 10) + 'c'.repeat(10),
    },
    {
      name: 'of a long cumulative last delta its own end only',
      events: [big('a', 1 << 20), delta({ text: 'z' + 'b'.repeat(MAX_STREAMING_CHARS), cumulative: true })],
      end: 'b'.repeat(MAX_STREAMING_CHARS),
    },
    {
      name: 'a cut that falls inside a surrogate pair starts after it',
      events: [delta({ text: '😀'.repeat(MAX_STREAMING_CHARS) + 'a' })],
      end: '😀'.repeat(MAX_STREAMING_CHARS / 2 - 1) + 'a',
    },
  ];

  it.each(longCases)('a long answer: $name', ({ events, end }) => {
    const { held, text } = streamingAnswer(events);
    expect(held).toBe(true);
    expect(text.startsWith(STREAMING_CUT_NOTE)).toBe(true);
    expect(text.slice(STREAMING_CUT_NOTE.length)).toBe(end);
  });

  it('an answer of exactly the shown length is shown whole', () => {
    const text = 'x'.repeat(MAX_STREAMING_CHARS);
    expect(streamingAnswer([delta({ text: text.slice(0, 100) }), delta({ text: text.slice(100) })])).toEqual({ held: true, text });
  });
});
