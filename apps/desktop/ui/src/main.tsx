// The interface's entry: the style sheet (the highlighter's dark theme first) and the App in #root.
import 'highlight.js/styles/github-dark.css';
import './app.css';

import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { App } from './App';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
