// The interface's entry: the style sheet (the highlighter's dark theme first), its font stacks
// fitted to this system, the App in #root, and after the first frame the Markdown module.
import 'highlight.js/styles/github-dark.css';
import './app.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import { dropMissingFonts } from './fonts';
import { loadMarkdownViewAfterFirstPaint } from './markdownModule';

// Before anything is drawn: the font stacks keep only the families this system has.
dropMissingFonts(window.__QUARRIN_SHELL__?.fontFamilies, ['--code-font']);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
// A session opened later shows its messages formatted from the start.
loadMarkdownViewAfterFirstPaint();
