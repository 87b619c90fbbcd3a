// The streamed answer built from "assistant.delta" events: incremental, cumulative and odd payloads.
import { describe, expect, it } from 'vitest';

import { streamingAnswer } from './streaming';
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
});
