// The left column: projects, the open project's sessions and the signed-in account.
import { BrandMark } from './BrandMark';
import { useStoreFields } from './store';
import type { Project } from './types';
import { createSession, openProject, openSession, pickProject, signOut } from './workspace';

function projectLine(project: Project): string {
  return `${project.projectType} · ${project.gitBranch ? project.gitBranch : '无分支'}`;
}

function shortDate(time: string): string {
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? time : date.toLocaleDateString();
}

export function Sidebar() {
  const { projects, sessions, currentProjectId, currentSessionId, user, usage } = useStoreFields(
    'projects',
    'sessions',
    'currentProjectId',
    'currentSessionId',
    'user',
    'usage',
  );
  const projectOpen = projects.some((project) => project.id === currentProjectId);
  const email = user?.email ?? '';

  return (
    <aside className="sidebar">
      <div className="brand-row">
        <BrandMark small />
        <div>
          <strong>Agent</strong>
          <small>受控开发环境</small>
        </div>
      </div>

      <div className="section-heading">
        <span>项目</span>
        <button type="button" className="icon-button" title="选择本地项目" aria-label="选择本地项目" onClick={() => void pickProject()}>
          ＋
        </button>
      </div>
      <div className="project-list">
        {projects.length === 0 ? (
          <p className="sidebar-empty">选择一个目录开始。</p>
        ) : (
          projects.map((project) => (
            <button
              type="button"
              key={project.id}
              className={project.id === currentProjectId ? 'project-row active' : 'project-row'}
              onClick={() => void openProject(project.id)}
            >
              <span className="project-icon">{project.name.slice(0, 2).toUpperCase()}</span>
              <span>
                <strong>{project.name}</strong>
                <small>{projectLine(project)}</small>
              </span>
            </button>
          ))
        )}
      </div>

      <div className="section-heading session-heading">
        <span>会话</span>
        {projectOpen && (
          <button type="button" className="icon-button" title="新建会话" aria-label="新建会话" onClick={() => void createSession()}>
            ＋
          </button>
        )}
      </div>
      <div className="session-list">
        {sessions.map((session) => (
          <button
            type="button"
            key={session.id}
            className={session.id === currentSessionId ? 'active' : undefined}
            onClick={() => void openSession(session.id)}
          >
            <span>{session.title}</span>
            <small>{shortDate(session.updatedAt)}</small>
          </button>
        ))}
      </div>

      <div className="account-row">
        <span className="avatar">{email.slice(0, 1).toUpperCase()}</span>
        <span>
          <strong>{email}</strong>
          <small>{usage ? `剩余 ${usage.tokens_remaining.toLocaleString()} tokens` : '额度读取中'}</small>
        </span>
        <button type="button" className="icon-button" title="退出登录" aria-label="退出登录" onClick={() => void signOut()}>
          ↪
        </button>
      </div>
    </aside>
  );
}
