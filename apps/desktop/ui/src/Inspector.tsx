// The right-hand column: the task's timeline, its file changes with a split diff and undo, the
// terminal output, the project's automatic-approval switch and its MCP servers.
import { Suspense, lazy, useEffect, useMemo, useState } from 'react';
import type { FormEvent, ReactNode } from 'react';

import { api } from './api';
import { appStore, changesOfOpenProject, errorText, useStoreFields } from './store';
import { subscribe } from './subscribe';
import { shownEvents } from './tasks';
import { isObject } from './types';
import type { EventEnvelope, McpServer } from './types';

const DiffPanel = lazy(() => import('./DiffPanel').then((module) => ({ default: module.DiffPanel })));

type Tab = 'events' | 'diff' | 'terminal' | 'permissions' | 'extensions';

interface Question {
  text: string;
  onYes: () => void;
}

// The arguments field as a list: split at every run of white space, no quoting.
export function splitArguments(text: string): string[] {
  const trimmed = text.trim();
  return trimmed === '' ? [] : trimmed.split(/\s+/);
}

function timeOfDay(timestamp: string): string {
  const date = new Date(timestamp);
  return Number.isNaN(date.getTime()) ? timestamp : date.toLocaleTimeString();
}

function TimelineItem({ event }: { event: EventEnvelope }) {
  const payload = isObject(event.payload) ? event.payload : null;
  return (
    <div className="timeline-item">
      <span className={event.type.includes('failed') ? 'event-dot failed' : 'event-dot'} />
      <div>
        <strong>{event.type}</strong>
        <small>{timeOfDay(event.timestamp)}</small>
        {payload && typeof payload.name === 'string' && <code>{payload.name}</code>}
        {payload && typeof payload.text === 'string' && <p>{payload.text}</p>}
      </div>
    </div>
  );
}

export function Inspector() {
  const { events: allEvents, tasks, user, currentSessionId, fileChanges: loaded, taskProjects, terminal, currentProjectId, currentTaskId } =
    useStoreFields('events', 'tasks', 'user', 'currentSessionId', 'fileChanges', 'taskProjects', 'terminal', 'currentProjectId', 'currentTaskId');
  // The events of the signed-in account's tasks only.
  const events = useMemo(
    () => shownEvents({ events: allEvents, tasks, user, currentSessionId }, false),
    [allEvents, tasks, user, currentSessionId],
  );
  // Only the open project's own changes are shown, and every undo names the project they belong
  // to: a change of another project's task is never offered here.
  const fileChanges = useMemo(
    () => changesOfOpenProject({ fileChanges: loaded, taskProjects, currentProjectId }),
    [loaded, taskProjects, currentProjectId],
  );
  const taskOfOpenProject = currentTaskId !== null && currentProjectId !== null && taskProjects[currentTaskId] === currentProjectId;
  const [tab, setTab] = useState<Tab>('events');
  const [selected, setSelected] = useState(0);
  const [servers, setServers] = useState<McpServer[]>([]);
  const [formName, setFormName] = useState('echo');
  const [formCommand, setFormCommand] = useState('');
  const [formArgs, setFormArgs] = useState('');
  const [formError, setFormError] = useState('');
  const [autoApproval, setAutoApproval] = useState(false);
  const [question, setQuestion] = useState<Question | null>(null);

  // The open project's servers and permission, fetched together; a late answer is dropped.
  useEffect(() => {
    if (!currentProjectId) {
      setServers([]);
      setAutoApproval(false);
      return;
    }
    let current = true;
    void (async () => {
      try {
        const [list, granted] = await Promise.all([
          api.listMcpServers(currentProjectId) as Promise<McpServer[]>,
          api.hasProjectPermission(currentProjectId),
        ]);
        if (!current) return;
        setServers(list);
        setAutoApproval(granted === true);
      } catch (failure) {
        if (current) setFormError(errorText(failure));
      }
    })();
    return () => {
      current = false;
    };
  }, [currentProjectId]);

  useEffect(
    () =>
      subscribe<{ projectId: string; granted: boolean }>('project-permission-changed', (payload) => {
        if (currentProjectId !== null && payload.projectId === currentProjectId) setAutoApproval(payload.granted === true);
      }),
    [currentProjectId],
  );

  // A replaced list of changes (a new task, a reload, an undo) shows its newest change again.
  useEffect(() => setSelected(0), [fileChanges]);

  // The diff and terminal tabs fall back to the timeline when they have nothing to show.
  useEffect(() => {
    if ((tab === 'diff' && fileChanges.length === 0) || (tab === 'terminal' && terminal === '')) setTab('events');
  }, [fileChanges.length, terminal, tab]);

  const timeline = events.filter((event) => event.type !== 'assistant.delta');
  const change = selected < fileChanges.length ? fileChanges[selected] : null;

  function ask(text: string, onYes: () => void) {
    setQuestion({ text, onYes });
  }

  function undoChange() {
    const projectId = currentProjectId;
    if (!change || !projectId || taskProjects[change.taskId] !== projectId) return;
    ask(`确定撤销 ${change.relativePath} 的这次修改？`, () => {
      void (async () => {
        try {
          await api.restoreFileChange(projectId, change.id);
        } catch (failure) {
          // A refused undo (the file changed since) must not look like a done one.
          appStore.getState().set({ error: errorText(failure) });
        }
      })();
    });
  }

  function undoTask() {
    const projectId = currentProjectId;
    const taskId = currentTaskId;
    if (!projectId || !taskId || !taskOfOpenProject) return;
    ask('确定按时间倒序撤销这个任务产生的全部文件修改？若文件后来被人工修改，将安全拒绝覆盖。', () => {
      void (async () => {
        try {
          await api.restoreTaskChanges(projectId, taskId);
          appStore.getState().set({ fileChanges: [] });
        } catch (failure) {
          appStore.getState().set({ error: errorText(failure) });
        }
      })();
    });
  }

  async function switchAutoApproval() {
    const projectId = currentProjectId;
    if (!projectId) return;
    const turnOn = !autoApproval;
    try {
      if (turnOn) await api.grantProjectPermission(projectId);
      else await api.revokeProjectPermission(projectId);
      if (appStore.getState().currentProjectId === projectId) setAutoApproval(turnOn);
    } catch (failure) {
      appStore.getState().set({ error: errorText(failure) });
    }
  }

  async function saveServer(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    const projectId = currentProjectId;
    if (!projectId) return;
    setFormError('');
    try {
      await api.saveMcpServer(projectId, formName.trim(), formCommand.trim(), splitArguments(formArgs));
      const list = (await api.listMcpServers(projectId)) as McpServer[];
      if (appStore.getState().currentProjectId === projectId) setServers(list);
    } catch (failure) {
      setFormError(errorText(failure));
    }
  }

  const tabButton = (id: Tab, label: ReactNode) => (
    <button type="button" key={id} className={tab === id ? 'active' : undefined} onClick={() => setTab(id)}>
      {label}
    </button>
  );

  return (
    <aside className="inspector">
      <div className="tabs">
        {tabButton('events', '时间线')}
        {fileChanges.length > 0 &&
          tabButton(
            'diff',
            <>
              Diff <b>{fileChanges.length}</b>
            </>,
          )}
        {terminal !== '' && tabButton('terminal', '终端')}
        {tabButton('permissions', '权限')}
        {tabButton('extensions', '扩展')}
      </div>

      {tab === 'events' && (
        <div className="timeline scroll-region">
          {timeline.length === 0 ? (
            <div className="empty-panel">运行任务后，这里会显示状态、工具请求和结果。</div>
          ) : (
            timeline.map((event, index) => <TimelineItem key={`${event.sequence}-${index}`} event={event} />)
          )}
        </div>
      )}

      {tab === 'diff' && (
        <div className="diff-wrap scroll-region">
          {question && (
            <div className="skill-note">
              <p>{question.text}</p>
              <button
                type="button"
                className="danger wide"
                onClick={() => {
                  setQuestion(null);
                  question.onYes();
                }}
              >
                确定
              </button>
              <button type="button" className="secondary wide" onClick={() => setQuestion(null)}>
                取消
              </button>
            </div>
          )}
          {fileChanges.length >= 2 && (
            <select value={selected} onChange={(e) => setSelected(Number(e.target.value))}>
              {fileChanges.map((entry, index) => (
                <option key={entry.id} value={index}>
                  {entry.relativePath}
                </option>
              ))}
            </select>
          )}
          <Suspense fallback={<div className="empty-panel">正在加载 Diff 查看器…</div>}>
            <DiffPanel change={change} />
          </Suspense>
          {change && currentProjectId && (
            <button type="button" className="secondary wide" onClick={undoChange}>
              撤销这次文件修改
            </button>
          )}
          {fileChanges.length > 0 && taskOfOpenProject && (
            <button type="button" className="danger wide" onClick={undoTask}>
              撤销整个任务
            </button>
          )}
        </div>
      )}

      {tab === 'terminal' && <pre className="terminal scroll-region">{terminal}</pre>}

      {tab === 'permissions' && (
        <div className="extensions-panel scroll-region">
          <h3>本地执行权限</h3>
          <p>只读操作自动执行；项目授权控制写文件、Shell 和 MCP 等中风险操作。删除、重置和提权等高风险操作始终逐次确认。</p>
          {!currentProjectId ? (
            <div className="empty-panel">请先选择项目。</div>
          ) : (
            <div className="skill-note">
              <strong>{autoApproval ? '项目自动授权已开启' : '项目自动授权未开启'}</strong>
              <p>{autoApproval ? '中风险操作将在当前项目边界内自动执行。' : '中风险操作会弹出审批窗口，你也可以在这里直接开启。'}</p>
              <button type="button" className={autoApproval ? 'danger wide' : 'primary wide'} onClick={() => void switchAutoApproval()}>
                {autoApproval ? '关闭项目自动授权' : '开启项目自动授权'}
              </button>
            </div>
          )}
        </div>
      )}

      {tab === 'extensions' && (
        <div className="extensions-panel scroll-region">
          <h3>本地 MCP</h3>
          <p>MCP 服务由本地原生层通过官方 MCP SDK 以 stdio 方式启动；命令只在原生层运行，其工具调用仍需审批。</p>
          {!currentProjectId && <div className="empty-panel">请先选择项目。</div>}
          {servers.map((server) => (
            <div className="mcp-row" key={server.id}>
              <strong>{server.name}</strong>
              <code>{`${server.command} ${server.args.join(' ')}`}</code>
            </div>
          ))}
          {currentProjectId && (
            <form className="mcp-form" onSubmit={saveServer}>
              <label>
                名称
                <input required value={formName} onChange={(e) => setFormName(e.target.value)} />
              </label>
              <label>
                命令
                <input required placeholder="mcp-echo.exe" value={formCommand} onChange={(e) => setFormCommand(e.target.value)} />
              </label>
              <label>
                参数
                <input placeholder="--flag value" value={formArgs} onChange={(e) => setFormArgs(e.target.value)} />
              </label>
              {formError !== '' && <p className="form-error">{formError}</p>}
              <button type="submit" className="secondary wide">
                保存 MCP 服务
              </button>
            </form>
          )}
          <div className="skill-note">
            <strong>Project Skills</strong>
            <p>项目内的 SKILL.md 会按需发现；正文只在 Agent 调用 read_skill 时读取。</p>
          </div>
        </div>
      )}

      <div className="privacy-card">
        <strong>服务端不保存源码</strong>
        <p>任务片段临时经过 Agent 服务，但不会写入 PostgreSQL 或普通日志。</p>
      </div>
    </aside>
  );
}
