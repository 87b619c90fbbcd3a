// The start page shown until the full interface arrives: the product name and whether the page
// runs inside the desktop shell.
import './start.css';
import { inShell } from './shell';

export function StartPage() {
  return (
    <main className="start-page">
      <h1>Agent</h1>
      <p className="start-status">{inShell() ? '本地运行时已就绪' : '请在桌面应用中打开'}</p>
    </main>
  );
}
