// The modal in which the user answers a tool call that waits for approval. It shows what will
// run: the fields that the tool executes first, then the others as received, each whole and
// wrapped, with every hidden character made visible.
import { api } from './api';
import type { ApprovalDecisionText } from './api';
import { approvalAnswered } from './approvals';
import { useAppStore } from './store';
import { isObject } from './types';
import type { ApprovalRequest } from './types';
import { VisibleText } from './visibleText';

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

// The arguments each tool executes, in the order they matter to what runs.
const EXECUTED_FIELDS: Record<string, string[]> = {
  shell: ['command', 'cwd', 'shell', 'timeoutSeconds'],
  write_file: ['path', 'content'],
  apply_patch: ['path', 'patch'],
  read_file: ['path'],
  read_skill: ['path'],
  list_directory: ['path'],
};

// A text value as it stands, any other value as JSON indented by two spaces.
function valueText(value: unknown): string {
  return typeof value === 'string' ? value : (JSON.stringify(value, null, 2) ?? String(value));
}

// [label, text] of each field in the order shown; one unlabelled field for arguments that are
// not an object with members.
function argumentFields(toolName: string, args: unknown): Array<[string | null, string]> {
  const value = args === undefined ? {} : args;
  if (!isObject(value) || Object.keys(value).length === 0) return [[null, JSON.stringify(value, null, 2)]];
  const first = (EXECUTED_FIELDS[toolName] ?? []).filter((key) => Object.hasOwn(value, key));
  const rest = Object.keys(value).filter((key) => !first.includes(key));
  return [...first, ...rest].map((key) => [key, valueText(value[key])]);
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
    // Close only the request that was answered, not one that arrived meanwhile; the next
    // waiting one of the signed-in account shows.
    approvalAnswered(request);
  }

  const risk = approval.risk;
  return (
    <div className="modal-backdrop">
      <section className={`approval-card ${risk}`} role="dialog" aria-modal="true">
        <p className="eyebrow">{risk === 'high' ? '高风险操作' : '需要确认'}</p>
        <h2>
          允许 Agent 执行 <VisibleText text={approval.toolName} />？
        </h2>
        <p>{approval.reason}</p>
        <div className="scope-box">
          <small>作用目录</small>
          <code>
            <VisibleText text={approval.projectPath} />
          </code>
        </div>
        <dl className="approval-arguments">
          {argumentFields(approval.toolName, approval.arguments).map(([label, text], index) => (
            <div className="approval-field" key={index}>
              {label !== null && (
                <dt>
                  <VisibleText text={label} />
                </dt>
              )}
              <dd className="wrapped">
                <VisibleText text={text} />
              </dd>
            </div>
          ))}
        </dl>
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
