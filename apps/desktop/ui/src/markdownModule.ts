// The Markdown renderer and its highlighter are the larger part of the interface's code, and the
// sign-in screen needs neither: they come in a module of their own. The entry asks for it as
// soon as the first frame is drawn; the conversation renders with it at once once it is there.
import type { MarkdownView } from './MarkdownView';

let loaded: typeof MarkdownView | null = null;
let loading: Promise<typeof MarkdownView> | null = null;

// Starts loading the module (once); resolves to its view.
export function loadMarkdownView(): Promise<typeof MarkdownView> {
  loading ??= import('./MarkdownView').then((module) => {
    loaded = module.MarkdownView;
    return module.MarkdownView;
  });
  return loading;
}

// The view, when the module has loaded.
export function loadedMarkdownView(): typeof MarkdownView | null {
  return loaded;
}

// Loads the module once the first frame is drawn (the frame after the next one has started).
export function loadMarkdownViewAfterFirstPaint(): void {
  requestAnimationFrame(() => setTimeout(() => void loadMarkdownView(), 0));
}
