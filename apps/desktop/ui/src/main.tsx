// The interface's entry: renders the start page into #root.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

import { StartPage } from './StartPage';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <StartPage />
  </StrictMode>,
);
