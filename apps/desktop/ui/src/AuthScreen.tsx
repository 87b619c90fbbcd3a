// The sign-in screen: log in or register with e-mail and password.
import { useState } from 'react';
import type { FormEvent } from 'react';

import { api } from './api';
import { BrandMark } from './BrandMark';
import { builtinServerUrl } from './serverUrl';
import { appStore, errorText } from './store';
import type { AuthResponse } from './types';
import { signIn } from './workspace';

type Mode = 'login' | 'register';

export function AuthScreen() {
  const [mode, setMode] = useState<Mode>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  // A failure of the sign-out that led here is shown until the next attempt.
  const [error, setError] = useState(() => appStore.getState().error ?? '');
  const login = mode === 'login';

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setBusy(true);
    setError('');
    try {
      await api.setServerUrl(builtinServerUrl);
      const response = (await (login ? api.login(email, password) : api.register(email, password))) as AuthResponse;
      signIn(response.user);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  }

  return (
    <main className="auth-shell">
      <section className="auth-copy">
        <BrandMark />
        <p className="eyebrow">AGENT</p>
        <h1>代码留在本地，权限握在你手里。</h1>
        <p>界面只负责展示状态；文件、Shell、Git 与授权全部由本地原生层在项目边界内处理。</p>
        <div className="security-notes">
          <span>本地 SQLite 会话</span>
          <span>原生层权限审批</span>
          <span>Qwen + AgentScope</span>
        </div>
      </section>
      <form className="auth-card" onSubmit={submit}>
        <p className="eyebrow">{login ? '欢迎回来' : '创建账号'}</p>
        <h2>{login ? '登录 Agent' : '注册 Agent'}</h2>
        <label>
          邮箱（仅作登录账号，不发送邮件）
          <input
            type="email"
            autoComplete="email"
            required
            placeholder="you@example.com"
            value={email}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label>
          密码
          <input
            type="password"
            autoComplete={login ? 'current-password' : 'new-password'}
            minLength={10}
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {error !== '' && <div className="error-banner">{error}</div>}
        <button type="submit" className="primary wide" disabled={busy}>
          {busy ? '请稍候…' : login ? '登录' : '注册'}
        </button>
        <button type="button" className="link-button" onClick={() => setMode(login ? 'register' : 'login')}>
          {login ? '没有账号？立即注册' : '已有账号？返回登录'}
        </button>
      </form>
    </main>
  );
}
