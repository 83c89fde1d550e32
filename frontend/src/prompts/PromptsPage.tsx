import { useState } from "react";
import { FileText, Plus } from "lucide-react";
import { Badge, Button, Field, FieldLabel, Input, Textarea } from "../kit";
import { REQUEST_LIMITS, type Agent, type Prompt } from "../contracts";
import { usePageShell, usePageShellStore } from "../shell/context";
import type { PageShellStore } from "../shell/store";
import { Caption, ListCard, ListRow } from "../parts/list";
import { EmptyCard, PageCard } from "../parts/cards";

export const NAME_LIMIT = REQUEST_LIMITS.name.maxChars;

// The first line of a prompt's text, or the empty mark when that line is empty.
export function promptPreview(content: string): string {
  return content.split(/\r\n|\r|\n/, 1)[0] || "（空）";
}

// Keeps at most `limit` characters (code points, as the shell counts them).
export function clip(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") : text;
}

interface Editor {
  // Empty for a new prompt, else the id of the prompt being edited.
  id: string;
  name: string;
  content: string;
}

export function PromptsPage() {
  const snap = usePageShell();
  const store = usePageShellStore();
  return <PromptsView agent={snap.agent} prompts={snap.state?.prompts?.[snap.agent] ?? []} busy={snap.busy} run={store.runPrompts} />;
}

export function PromptsView({
  agent,
  prompts,
  busy,
  run,
}: {
  agent: Agent;
  prompts: Prompt[];
  busy: boolean;
  run: PageShellStore["runPrompts"];
}) {
  const [editor, setEditor] = useState<Editor | null>(null);
  const file = agent === "claude" ? "CLAUDE.md" : "AGENTS.md";
  const save = async () => {
    if (!editor) return;
    const fields = editor.id ? { promptId: editor.id, name: editor.name, content: editor.content } : { name: editor.name, content: editor.content };
    if (await run("prompt-save", fields)) setEditor(null);
  };
  return (
    <div data-slot="prompts-page" className="flex flex-col gap-4">
      <Caption>{"启用后会写入 " + file + "；你原来手写的内容会先自动备份，不会丢。同一时间只启用一条。"}</Caption>
      {prompts.length === 0 && !editor && <EmptyCard heading="还没有提示词">例如“用学术语气回答，引用要给出处”。</EmptyCard>}
      {prompts.length > 0 && (
        <ListCard label="提示词列表">
          {prompts.map((p) => (
            <ListRow
              key={p.id}
              data-prompt={p.id}
              icon={FileText}
              name={p.name}
              badges={
                p.enabled ? (
                  <Badge size="compact" color="green" variant="dot">
                    使用中
                  </Badge>
                ) : null
              }
              summary={promptPreview(p.content)}
            >
              <Button variant="ghost" size="compact" disabled={busy} onClick={() => setEditor({ id: p.id, name: p.name, content: p.content })}>
                编辑
              </Button>
              <Button variant="tertiary" size="compact" disabled={busy} onClick={() => void run("prompt-enable", { promptId: p.enabled ? "" : p.id })}>
                {p.enabled ? "停用" : "启用"}
              </Button>
              {!p.enabled && (
                <Button variant="ghost" size="compact" disabled={busy} onClick={() => void run("prompt-delete", { promptId: p.id })}>
                  删除
                </Button>
              )}
            </ListRow>
          ))}
        </ListCard>
      )}
      {editor ? (
        <PageCard label="编辑提示词" className="gap-3 p-4">
          <Field>
            <FieldLabel htmlFor="prompt-name">名称</FieldLabel>
            <Input
              id="prompt-name"
              aria-label="提示词名称"
              value={editor.name}
              disabled={busy}
              onChange={(e) => setEditor({ ...editor, name: clip(e.target.value, NAME_LIMIT) })}
            />
          </Field>
          <Field>
            <FieldLabel htmlFor="prompt-content">内容</FieldLabel>
            <Textarea
              id="prompt-content"
              aria-label="提示词内容"
              rows={9}
              value={editor.content}
              disabled={busy}
              onChange={(e) => setEditor({ ...editor, content: e.target.value })}
            />
          </Field>
          <div className="flex justify-end gap-2">
            <Button variant="ghost" size="compact" disabled={busy} onClick={() => setEditor(null)}>
              取消
            </Button>
            <Button variant="primary" size="compact" disabled={busy || editor.name.trim() === ""} onClick={() => void save()}>
              保存
            </Button>
          </div>
        </PageCard>
      ) : (
        <div>
          <Button variant="tertiary" leadingIcon={Plus} disabled={busy} onClick={() => setEditor({ id: "", name: "", content: "" })}>
            新建提示词
          </Button>
        </div>
      )}
    </div>
  );
}
