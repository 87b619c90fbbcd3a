// The terminal's feed: "command-output" lines are gathered and handed to the store once per
// animation frame, so that a command printing millions of lines builds one capped terminal text
// per frame instead of one per line. What the terminal shows is the same: every line in order,
// the newest MAX_TERMINAL_CHARS characters of them.
import { appStore, MAX_TERMINAL_CHARS } from './store';

// A frame that never comes (a hidden window draws none) still lets the lines through.
const FALLBACK_MS = 100;

let pending: string[] = [];
let head = 0; // pending[head..] are the lines still kept
let pendingChars = 0; // their length in all
let frame: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;

function cancel(): void {
  if (frame !== null) cancelAnimationFrame(frame);
  if (timer !== null) clearTimeout(timer);
  frame = null;
  timer = null;
}

// Hands the gathered lines to the store now.
export function flushTerminalFeed(): void {
  cancel();
  if (head === pending.length) return;
  const text = (head === 0 ? pending : pending.slice(head)).join('');
  pending = [];
  head = 0;
  pendingChars = 0;
  appStore.getState().appendTerminal(text);
}

// Queues one piece of terminal text (one line with its newline) for the next frame.
export function feedTerminal(text: string): void {
  pending.push(text);
  pendingChars += text.length;
  // Lines that the cap would drop anyway are dropped now, so that a frame's lines take no more
  // than about the cap.
  while (head < pending.length - 1 && pendingChars - pending[head].length >= MAX_TERMINAL_CHARS) {
    pendingChars -= pending[head].length;
    head++;
  }
  if (head > 4096 && head * 2 > pending.length) {
    pending = pending.slice(head);
    head = 0;
  }
  if (frame === null && typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flushTerminalFeed);
  if (timer === null) timer = setTimeout(flushTerminalFeed, FALLBACK_MS);
}
