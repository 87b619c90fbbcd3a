// @vitest-environment jsdom
// The update dialog: the amounts it shows, the delayed check, and a download with progress.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred, installFakeShell, removeFakeShell, settle } from './testing/fakeShell';
import { formatBytes, percentage, UpdateDialog } from './UpdateDialog';

const release = { rid: 7, version: '0.3.0', currentVersion: '0.2.1', body: '修复若干问题', date: null, rawJson: {} };

describe('formatBytes and percentage', () => {
  it.each([
    [0, '1 KB'],
    [1535, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [1572864, '1.5 MB'],
    [1153434, '1.1 MB'],
  ])('formatBytes(%i) is %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each([
    [0, 1000, 0],
    [5, 1000, 1],
    [500, 1000, 50],
    [2000, 1000, 100],
    [10, 0, null],
    [10, null, null],
  ])('percentage(%s of %s) is %s', (downloaded, total, percent) => {
    expect(percentage(downloaded, total)).toBe(percent);
  });
});

describe('UpdateDialog', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    removeFakeShell();
    vi.useRealTimers();
  });

  it('outside the shell never checks', async () => {
    const { container } = render(<UpdateDialog />);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(container.innerHTML).toBe('');
  });

  it.each([
    ['no newer release', () => null],
    ['a failing check', () => Promise.reject('timeout')],
  ])('shows nothing after %s', async (_name, check) => {
    const shell = installFakeShell({ 'plugin:updater|check': check });
    const { container } = render(<UpdateDialog />);
    await act(async () => {
      vi.advanceTimersByTime(1500);
      await settle();
    });
    expect(shell.calls).toEqual([{ command: 'plugin:updater|check', args: { timeout: 15000 } }]);
    expect(container.innerHTML).toBe('');
  });

  it('a check that answers after unmounting releases the handle', async () => {
    const check = deferred<unknown>();
    const shell = installFakeShell({ 'plugin:updater|check': () => check.promise });
    const view = render(<UpdateDialog />);
    await act(async () => vi.advanceTimersByTime(1500));
    view.unmount();
    await act(async () => {
      check.resolve(release);
      await settle();
    });
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:resources|close', args: { rid: 7 } });
  });

  it('offers the release after 1500 ms, downloads with progress, installs and restarts', async () => {
    const install = deferred<null>();
    const shell = installFakeShell({ 'plugin:updater|check': () => release, 'plugin:updater|download_and_install': () => install.promise });
    const { container } = render(<UpdateDialog />);
    await act(async () => vi.advanceTimersByTime(1499));
    expect(shell.calls).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1);
      await settle();
    });
    expect(screen.getByText('Agent 0.3.0')).toBeTruthy();
    expect(screen.getByText('当前版本 0.2.1')).toBeTruthy();
    expect(container.querySelector('.update-notes')!.textContent).toBe('修复若干问题');

    await act(async () => {
      fireEvent.click(screen.getByText('立即更新'));
      await settle();
    });
    const call = shell.calls.find((c) => c.command === 'plugin:updater|download_and_install')!;
    expect(call.args).toMatchObject({ rid: 7, timeout: 600000 });
    const channel = shell.channels[0];
    expect(call.args.onEvent).toBe(channel);
    const amount = () => container.querySelector('.update-progress-label span:nth-child(2)')?.textContent;
    const bar = () => (container.querySelector('.update-progress span') as HTMLElement).style.width;
    expect([amount(), bar()]).toEqual(['1 KB', '12%']);
    expect((screen.getByText('正在更新…') as HTMLButtonElement).disabled).toBe(true);

    await act(async () => {
      channel.onmessage({ event: 'Started', data: { contentLength: 4000 } });
      channel.onmessage({ event: 'Progress', data: { chunkLength: 1000 } });
    });
    expect([amount(), bar()]).toEqual(['25%', '25%']);

    await act(async () => channel.onmessage({ event: 'Finished' }));
    expect(screen.getByText('正在安装，应用即将重启…')).toBeTruthy();
    expect([amount(), bar()]).toEqual([undefined, '100%']);

    await act(async () => {
      install.resolve(null);
      await settle();
    });
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:process|restart', args: {} });
  });

  it.each([
    ['the plugin text', 'signature verification failed', '更新失败：signature verification failed'],
    ['an empty failure', '', '更新失败：请检查网络后重试'],
  ])('a failed install shows %s and can be retried or postponed', async (_name, failure, banner) => {
    const shell = installFakeShell({ 'plugin:updater|check': () => release, 'plugin:updater|download_and_install': () => Promise.reject(failure) });
    const { container } = render(<UpdateDialog />);
    await act(async () => {
      vi.advanceTimersByTime(1500);
      await settle();
    });
    await act(async () => {
      fireEvent.click(screen.getByText('立即更新'));
      await settle();
    });
    expect(container.querySelector('.error-banner')!.textContent).toBe(banner);
    expect(screen.getByText('重新尝试')).toBeTruthy();

    await act(async () => {
      fireEvent.click(screen.getByText('稍后更新'));
      await settle();
    });
    expect(container.innerHTML).toBe('');
    expect(shell.calls.at(-1)).toEqual({ command: 'plugin:resources|close', args: { rid: 7 } });
  });
});
