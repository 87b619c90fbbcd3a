// The modal in which the user answers a tool call that waits for approval.
import { api } from './api';
import type { ApprovalDecisionText } from './api';
import { appStore, useAppStore } from './store';
import type { ApprovalRequest } from './types';

interface Answer {
  text: string;
  decision: ApprovalDecisionText;
  className: (risk: string) => string;
  mediumOnly: boolean;
}

const ANSWERS: Answer[] = [
  { text: '拒绝', decision: 'reject', className: () => 'secondary', mediumOnly: false },
  { text: '仅本次允许', decision: 'once', className: (risk) => (risk === 'high' ? 'danger' : 'secondary'), mediumOnly: false },
  { text: '本任务允许', decision: 'task', className: () => 'secondary', mediumOnly: true },
  { text: '此项目始终允许', decision: 'project', className: () => 'primary', mediumOnly: true },
];

function argumentsText(value: unknown): string {
  return JSON.stringify(value === undefined ? {} : value, null, 2);
}

export function ApprovalDialog() {
  const approval = useAppStore((state) => state.approval);
  if (approval === null) return null;

  // The answer names the task as well as the call: call ids repeat across tasks.
  async function answer(request: ApprovalRequest, decision: ApprovalDecisionText) {
    try {
      await api.respondApproval(request.callId, decision, request.taskId);
    } catch {
      // The dialog stays open; the user may answer again.
      return;
    }
    // Close only the request that was answered, not one that arrived meanwhile.
    const shown = appStore.getState().approval;
    if (shown?.callId === request.callId && shown.taskId === request.taskId) appStore.getState().set({ approval: null });
  }

  const risk = approval.risk;
  return (
    <div className="modal-backdrop">
      <section className={`approval-card ${risk}`} role="dialog" aria-modal="true">
        <p className="eyebrow">{risk === 'high' ? '高风险操作' : '需要确认'}</p>
        <h2>允许 Agent 执行 {approval.toolName}？</h2>
        <p>{approval.reason}</p>
        <div className="scope-box">
          <small>作用目录</small>
          <code>{approval.projectPath}</code>
        </div>
        <pre>{argumentsText(approval.arguments)}</pre>
        <div className="approval-actions">
          {ANSWERS.filter((entry) => !entry.mediumOnly || risk === 'medium').map((entry) => (
            <button
              type="button"
              key={entry.decision}
              className={entry.className(risk)}
              onClick={() => void answer(approval, entry.decision)}
            >
              {entry.text}
            </button>
          ))}
        </div>
      </section>
    </div>
  );
}
