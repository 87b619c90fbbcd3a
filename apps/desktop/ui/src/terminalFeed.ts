// The terminal's feed: "command-output" lines are gathered and handed to the store in one piece,
// on the next animation frame after a quiet spell and at most once every FLUSH_INTERVAL_MS while
// lines keep coming, so that a command printing millions of lines builds one capped terminal text
// a tenth of a second instead of one per line (each is a new text of up to MAX_TERMINAL_CHARS
// characters, which the engine's collector would otherwise let pile up by the hundred megabytes).
// What the terminal shows is the same: every line in order, the newest MAX_TERMINAL_CHARS
// characters of them.
import { appStore, MAX_TERMINAL_CHARS } from './store';

// A frame that never comes (a hidden window draws none) still lets the lines through.
const FALLBACK_MS = 100;
// While lines keep coming, the store takes them at most this often.
export const FLUSH_INTERVAL_MS = 100;

// The lines waiting for the hand-over: the newest ones as they came, the older ones joined into
// pieces of LINES_PER_PIECE lines (fewer when they are long). A line is a small object of its
// own; the engine's collector moves whatever is alive when it runs into its long-lived space,
// which only a full collection clears, so thousands of waiting lines would pile up there a
// little more at every collection.
const LINES_PER_PIECE = 256;
let lines: string[] = [];
let linesChars = 0; // the length of lines in all
let pieces: string[] = [];
let piecesChars = 0; // their length in all
let frame: number | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let lastFlush = -Infinity; // Date.now() of the last hand-over

function cancel(): void {
  if (frame !== null) cancelAnimationFrame(frame);
  if (timer !== null) clearTimeout(timer);
  frame = null;
  timer = null;
}

// Hands the gathered lines to the store now.
export function flushTerminalFeed(): void {
  cancel();
  if (pieces.length === 0 && lines.length === 0) return;
  lastFlush = Date.now();
  const text = pieces.join('') + lines.join('');
  lines = [];
  linesChars = 0;
  pieces = [];
  piecesChars = 0;
  appStore.getState().appendTerminal(text);
}

// Drops the gathered lines without handing them over (the terminal they were for was emptied
// at a sign-out: they are the signed-out account's).
export function discardTerminalFeed(): void {
  cancel();
  lines = [];
  linesChars = 0;
  pieces = [];
  piecesChars = 0;
}

// Queues one piece of terminal text (one line with its newline) for the next hand-over.
export function feedTerminal(text: string): void {
  lines.push(text);
  linesChars += text.length;
  // Long lines make a piece sooner: lines of up to the cap's length together, which the cap
  // may drop as a whole.
  if (lines.length === LINES_PER_PIECE || linesChars >= MAX_TERMINAL_CHARS) {
    const piece = lines.join('');
    lines = [];
    linesChars = 0;
    pieces.push(piece);
    piecesChars += piece.length;
    // Pieces that the cap would drop anyway are dropped now, so that a hand-over's text takes
    // no more than about the cap (a few dozen pieces are kept).
    while (pieces.length > 1 && piecesChars - pieces[0].length >= MAX_TERMINAL_CHARS) {
      piecesChars -= pieces[0].length;
      pieces.shift();
    }
  }
  if (frame !== null || timer !== null) return;
  // A hand-over that seems to lie ahead (the clock was set back) counts as long ago.
  const wait = lastFlush + FLUSH_INTERVAL_MS - Date.now();
  if (wait > 0 && wait <= FLUSH_INTERVAL_MS) {
    timer = setTimeout(flushTerminalFeed, wait);
    return;
  }
  if (typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(flushTerminalFeed);
  timer = setTimeout(flushTerminalFeed, FALLBACK_MS);
}
