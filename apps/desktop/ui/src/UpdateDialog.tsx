// The self-update dialog: shortly after start it asks the shell's updater for a newer release,
// offers it, downloads and installs it with progress, and restarts the application.
import { useEffect, useState } from 'react';

import { closeResource, inShell, invoke, newChannel } from './shell';

const CHECK_DELAY_MS = 1500;
const CHECK_TIMEOUT_MS = 15000;
const INSTALL_TIMEOUT_MS = 600000;

export interface UpdateHandle {
  rid: number;
  version: string;
  currentVersion: string;
  body?: string | null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: string; data?: unknown };

type Phase = 'available' | 'downloading' | 'installing' | 'error';

export function formatBytes(n: number): string {
  if (n < 1048576) return `${Math.max(1, Math.round(n / 1024))} KB`;
  return `${(Math.round((n * 10) / 1048576) / 10).toFixed(1)} MB`;
}

export function percentage(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

function failureMessage(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure ?? '');
}

export function UpdateDialog() {
  const [update, setUpdate] = useState<UpdateHandle | null>(null);
  const [phase, setPhase] = useState<Phase>('available');
  const [downloaded, setDownloaded] = useState(0);
  const [total, setTotal] = useState<number | null>(null);
  const [message, setMessage] = useState('');

  useEffect(() => {
    if (!inShell()) return;
    let mounted = true;
    const timer = setTimeout(() => {
      void (async () => {
        try {
          const found = await invoke<UpdateHandle | null>('plugin:updater|check', { timeout: CHECK_TIMEOUT_MS });
          if (!found) return;
          if (mounted) setUpdate(found);
          else closeResource(found.rid).catch(() => {});
        } catch {
          // A failed check shows nothing.
        }
      })();
    }, CHECK_DELAY_MS);
    return () => {
      mounted = false;
      clearTimeout(timer);
    };
  }, []);

  if (update === null) return null;
  const handle = update;

  function onProgress(progress: DownloadEvent) {
    if (progress.event === 'Started') {
      const length = (progress.data as { contentLength?: number | null } | undefined)?.contentLength;
      setDownloaded(0);
      setTotal(typeof length === 'number' ? length : null);
    } else if (progress.event === 'Progress') {
      const chunk = (progress.data as { chunkLength?: number } | undefined)?.chunkLength ?? 0;
      setDownloaded((bytes) => bytes + chunk);
    } else {
      setPhase('installing');
    }
  }

  async function install() {
    setPhase('downloading');
    setMessage('');
    try {
      const onEvent = newChannel<DownloadEvent>(onProgress);
      await invoke('plugin:updater|download_and_install', { onEvent, rid: handle.rid, timeout: INSTALL_TIMEOUT_MS });
      setPhase('installing');
      await invoke('plugin:process|restart');
    } catch (failure) {
      setMessage(failureMessage(failure));
      setPhase('error');
    }
  }

  function postpone() {
    closeResource(handle.rid).catch(() => {});
    setUpdate(null);
  }

  const busy = phase === 'downloading' || phase === 'installing';
  const percent = percentage(downloaded, total);
  const barWidth = phase === 'installing' ? '100%' : percent !== null ? `${percent}%` : '12%';
  return (
    <div className="modal-backdrop update-backdrop">
      <section className="update-card" role="dialog" aria-modal="true" aria-labelledby="update-title">
        <div className="update-icon" aria-hidden="true">
          ↑
        </div>
        <p className="eyebrow">发现新版本</p>
        <h2 id="update-title">Agent {handle.version}</h2>
        <p className="update-version">当前版本 {handle.currentVersion}</p>
        {typeof handle.body === 'string' && handle.body !== '' && <div className="update-notes">{handle.body}</div>}
        {busy && (
          <div className="update-progress-wrap">
            <div className="update-progress-label">
              <span>{phase === 'installing' ? '正在安装，应用即将重启…' : '正在下载安装包…'}</span>
              {phase === 'downloading' && <span>{percent !== null ? `${percent}%` : formatBytes(downloaded)}</span>}
            </div>
            <div className="update-progress" role="progressbar" aria-label="更新下载进度">
              <span style={{ width: barWidth }} />
            </div>
          </div>
        )}
        {phase === 'error' && <div className="error-banner">更新失败：{message !== '' ? message : '请检查网络后重试'}</div>}
        <div className="update-actions">
          <button type="button" className="secondary" disabled={busy} onClick={postpone}>
            稍后更新
          </button>
          <button type="button" className="primary" disabled={busy} onClick={() => void install()}>
            {phase === 'error' ? '重新尝试' : busy ? '正在更新…' : '立即更新'}
          </button>
        </div>
      </section>
    </div>
  );
}
