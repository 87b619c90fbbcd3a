// The centre column: the open session's messages, the answer being streamed, and the composer that
// starts a task, steers the running one, switches the project's approval mode and stops the task.
import { Suspense, lazy, memo, useEffect, useMemo, useRef, useState } from 'react';
import type { FormEvent, KeyboardEvent, UIEvent } from 'react';

import { api } from './api';
import { showWaitingApproval } from './approvals';
import { loadedMarkdownView, loadMarkdownView } from './markdownModule';
import { streamingAnswer } from './streaming';
import { appStore, errorText, rememberTaskProject, useAppStore, useStoreFields } from './store';
import { openTaskState, sessionTaskIds, shownEvents, startFailed, stopRefused, taskStarted, taskStarting, tasksStopping } from './tasks';
import { subscribe } from './subscribe';
import type { Message, TaskState } from './types';

export const DEFAULT_MODEL_NAME = 'qwen3.7-plus';
export const STEER_REFUSED_TEXT = '任务连接已经结束，请作为新任务重新提交';
const STICK_DISTANCE_PX = 80;

const STATUS_TEXT: Record<TaskState, string> = {
  idle: '就绪',
  running: 'Agent 运行中',
  stopping: '正在停止',
};

function reportError(failure: unknown): void {
  appStore.getState().set({ error: errorText(failure) });
}

// Replaces the messages with the session's list, unless another session was opened meanwhile.
async function reloadMessages(sessionId: string): Promise<void> {
  const messages = (await api.listMessages(sessionId)) as Message[];
  if (appStore.getState().currentSessionId === sessionId) appStore.getState().set({ messages });
}

// Until the Markdown module is there (markdownModule.ts), a message shows as its plain text.
const LazyMarkdownView = lazy(() => loadMarkdownView().then((view) => ({ default: view })));

function MessageText({ content }: { content: string }) {
  const View = loadedMarkdownView();
  if (View) return <View content={content} />;
  return (
    <Suspense fallback={<div className="markdown">{content}</div>}>
      <LazyMarkdownView content={content} />
    </Suspense>
  );
}

function MessageArticle({ role, content }: { role: string; content: string }) {
  return (
    <article className={`message ${role}`}>
      <div className="message-role">{role === 'user' ? '你' : 'Agent'}</div>
      <MessageText content={content} />
    </article>
  );
}

// The stored messages. A streamed event leaves the list as it is and so skips it entirely; a
// reload renders the list again, and each message's Markdown only where its text changed.
const MessageList = memo(function MessageList({ messages }: { messages: Message[] }) {
  return messages.map((message) => <MessageArticle key={message.id} role={message.role} content={message.content} />);
});

export function Conversation() {
  const { projects, sessions, messages, events, tasks, user, models, currentProjectId, currentSessionId, error } =
    useStoreFields('projects', 'sessions', 'messages', 'events', 'tasks', 'user', 'models', 'currentProjectId', 'currentSessionId', 'error');
  const taskState = useAppStore(openTaskState);
  const [composer, setComposer] = useState('');
  const [modelName, setModelName] = useState(DEFAULT_MODEL_NAME);
  const [permission, setPermission] = useState(false);
  const stickToBottom = useRef(true);
  const listRef = useRef<HTMLDivElement>(null);
  const openProjectId = useRef(currentProjectId);
  openProjectId.current = currentProjectId;

  const project = projects.find((entry) => entry.id === currentProjectId);
  const session = sessions.find((entry) => entry.id === currentSessionId);
  // The streamed answer of the signed-in account's tasks of this session only.
  const streaming = useMemo(
    () => streamingAnswer(shownEvents({ events, tasks, user, currentSessionId }, true)),
    [events, tasks, user, currentSessionId],
  );

  useEffect(() => {
    void loadMarkdownView();
  }, []);

  // The project's permission, fetched for each project that is opened.
  useEffect(() => {
    if (!currentProjectId) {
      setPermission(false);
      return;
    }
    let current = true;
    void (async () => {
      try {
        const granted = await api.hasProjectPermission(currentProjectId);
        if (current) setPermission(granted === true);
      } catch (failure) {
        if (current) reportError(failure);
      }
    })();
    return () => {
      current = false;
    };
  }, [currentProjectId]);

  // Grants made elsewhere (the approval dialog's "project" answer) reach the switch as events.
  useEffect(
    () =>
      subscribe<{ projectId: string; granted: boolean }>('project-permission-changed', (payload) => {
        if (currentProjectId !== null && payload.projectId === currentProjectId) setPermission(payload.granted === true);
      }),
    [currentProjectId],
  );

  // The model: kept while the list is empty or names it, else the first listed model.
  useEffect(() => {
    if (models.length > 0 && !models.some((model) => model.model_name === modelName)) {
      setModelName(models[0].model_name);
    }
  }, [models, modelName]);

  // New content scrolls the list to its end in the next frame, while the user stays near the end.
  useEffect(() => {
    if (!stickToBottom.current) return;
    const frame = requestAnimationFrame(() => {
      const list = listRef.current;
      if (list) list.scrollTop = list.scrollHeight;
    });
    return () => cancelAnimationFrame(frame);
  }, [messages.length, streaming.text]);

  function onScroll(event: UIEvent<HTMLDivElement>) {
    const list = event.currentTarget;
    stickToBottom.current = list.scrollHeight - list.scrollTop - list.clientHeight < STICK_DISTANCE_PX;
  }

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    const state = appStore.getState();
    const { currentProjectId: projectId, currentSessionId: sessionId } = state;
    const text = composer.trim();
    if (!projectId || !sessionId || text === '') return;
    setComposer('');
    stickToBottom.current = true;

    const mode = openTaskState(state);
    if (mode === 'running') {
      // The instruction goes to the newest running task of this session.
      const taskId = sessionTaskIds(state).filter((id) => state.tasks[id].phase === 'running').at(-1);
      if (!taskId) return;
      try {
        const delivered = await api.steerTask(taskId, sessionId, text);
        if (delivered !== true) throw new Error(STEER_REFUSED_TEXT);
        await reloadMessages(sessionId);
      } catch (failure) {
        reportError(failure);
      }
      return;
    }
    if (mode === 'stopping') return;

    // Until the start answers, the session's controls follow the start.
    state.set({ currentTaskId: null, events: [], terminal: '', fileChanges: [], error: null });
    taskStarting(sessionId);
    let newTaskId: string;
    try {
      newTaskId = await api.startTask(projectId, sessionId, text, modelName);
    } catch (failure) {
      startFailed(sessionId);
      appStore.getState().set({ error: errorText(failure) });
      return;
    }
    rememberTaskProject(newTaskId, projectId);
    // The task belongs to the account signed in when it was started.
    taskStarted(newTaskId, sessionId, state.user);
    if (appStore.getState().currentSessionId === sessionId) appStore.getState().set({ currentTaskId: newTaskId });
    showWaitingApproval();
    try {
      await reloadMessages(sessionId);
    } catch (failure) {
      reportError(failure);
    }
  }

  function onKeyDown(event: KeyboardEvent<HTMLTextAreaElement>) {
    // Enter while an input method is composing confirms the composition, not the message. WebKit
    // can deliver the Enter that ends a composition with isComposing already false but keyCode 229.
    const composing = event.nativeEvent.isComposing || event.nativeEvent.keyCode === 229;
    if (event.key !== 'Enter' || event.shiftKey || composing) return;
    event.preventDefault();
    event.currentTarget.form?.requestSubmit();
  }

  // Stops every running task of the signed-in account in this session.
  function stop() {
    const state = appStore.getState();
    const running = sessionTaskIds(state).filter((id) => state.tasks[id].phase === 'running');
    if (running.length === 0) return;
    tasksStopping(running);
    for (const taskId of running) {
      void (async () => {
        if ((await api.stopTask(taskId)) !== true) stopRefused(taskId);
      })().catch(() => {});
    }
  }

  async function changeMode(mode: string) {
    const projectId = appStore.getState().currentProjectId;
    if (!projectId) return;
    try {
      if (mode === 'auto') await api.grantProjectPermission(projectId);
      else await api.revokeProjectPermission(projectId);
      if (openProjectId.current === projectId) setPermission(mode === 'auto');
    } catch (failure) {
      reportError(failure);
    }
  }

  if (!project || !session) {
    return (
      <section className="conversation empty-state">
        <div className="empty-orbit">⌁</div>
        <h2>选择项目并创建会话</h2>
        <p>完整会话和工具日志只保存在这台电脑的 SQLite 中。</p>
      </section>
    );
  }

  const canSend = composer.trim() !== '';
  return (
    <section className="conversation">
      <header className="workspace-header">
        <h2>{session.title}</h2>
        <div className={`status-pill ${taskState}`}>
          <i />
          {STATUS_TEXT[taskState]}
        </div>
      </header>

      <div className="messages scroll-region" ref={listRef} onScroll={onScroll}>
        {messages.length === 0 && (
          <div className="starter">
            <p className="eyebrow">新任务</p>
            <h2>你希望我在这个项目中完成什么？</h2>
            <p>我会先读取完成任务所需的上下文；在写入文件或执行命令之前，本地原生权限层还会再检查一次。</p>
          </div>
        )}
        <MessageList messages={messages} />
        {streaming.held && (
          <article className="message assistant streaming">
            <div className="message-role">Agent</div>
            <MessageText content={streaming.text} />
          </article>
        )}
      </div>

      {error !== null && <div className="error-banner workspace-error">{error}</div>}

      <form className="composer" onSubmit={submit}>
        <textarea
          value={composer}
          onChange={(e) => setComposer(e.target.value)}
          onKeyDown={onKeyDown}
          placeholder={taskState === 'running' ? '要求后续变更' : '描述开发任务…（Shift + Enter 换行）'}
          disabled={taskState === 'stopping'}
        />
        <div className="composer-footer">
          <div className="composer-controls">
            <button type="button" className="composer-plus" title="添加上下文" aria-label="添加上下文">
              ＋
            </button>
            <label className="approval-mode" title="项目执行权限">
              <small>◉</small>
              <select value={permission ? 'auto' : 'ask'} onChange={(e) => void changeMode(e.target.value)}>
                <option value="ask">按需审批</option>
                <option value="auto">项目内自动</option>
              </select>
            </label>
          </div>
          {taskState === 'idle' ? (
            <button type="submit" className="send-button" title="开始任务" aria-label="开始任务" disabled={!canSend}>
              ↑
            </button>
          ) : (
            <div className="task-actions">
              {taskState === 'running' && (
                <button type="submit" className="send-button" title="发送补充要求" aria-label="发送补充要求" disabled={!canSend}>
                  ↑
                </button>
              )}
              <button type="button" className="stop-button" title="停止任务" aria-label="停止任务" onClick={stop}>
                ■
              </button>
            </div>
          )}
        </div>
      </form>
    </section>
  );
}
