// The interface's entry: the style sheet (the highlighter's dark theme first), its font stacks
// fitted to this system, and the App in #root.
import 'highlight.js/styles/github-dark.css';
import './app.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';
import { dropMissingFonts } from './fonts';

// Before anything is drawn: the font stacks keep only the families this system has.
dropMissingFonts(window.__QUARRIN_SHELL__?.fontFamilies, ['--code-font']);

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
