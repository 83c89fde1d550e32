import { useState, type ReactNode } from "react";
import { Globe, Plus, Terminal } from "lucide-react";
import { Badge, Button, Field, FieldDescription, FieldError, FieldLabel, Input, Textarea } from "../kit";
import { MCP_LIMITS, type Agent, type MCPServer, type McpType } from "../contracts";
import { usePageShell, usePageShellStore } from "../shell/context";
import type { PageShellStore } from "../shell/store";
import { Caption, ForName, ListCard, ListRow } from "../parts/list";
import { EmptyCard, PageCard } from "../parts/cards";
import { Segmented } from "../parts/segmented";
import { clip } from "../prompts/PromptsPage";
import { EMPTY_FORM, MCP_TYPES, buildRecord, formFromServer, readyToSave, serverSummary, type McpForm } from "./form";

// The shell counts this limit in bytes; the field clips characters, so a
// long name of wide characters is still refused by the shell.
export const MCP_NAME_LIMIT = MCP_LIMITS.name.maxBytes;

export function McpPage() {
  const snap = usePageShell();
  const store = usePageShellStore();
  // A refused save is shown beside the form, where the user is, rather than
  // in the banner at the top of the page, out of view in a small window.
  const takeFailure = () => {
    const text = store.getSnapshot().error;
    store.clearError();
    return text;
  };
  return <McpView agent={snap.agent} servers={snap.state?.mcp?.[snap.agent] ?? []} busy={snap.busy} run={store.runMcp} takeFailure={takeFailure} />;
}

export function McpView({
  agent,
  servers,
  busy,
  run,
  takeFailure,
}: {
  agent: Agent;
  servers: MCPServer[];
  busy: boolean;
  run: PageShellStore["runMcp"];
  takeFailure?: () => string;
}) {
  const [form, setForm] = useState<McpForm | null>(null);
  const [formError, setFormError] = useState("");
  const file = agent === "claude" ? "~/.claude.json" : "~/.codex/config.toml";
  const open = (f: McpForm) => {
    setFormError("");
    setForm(f);
  };
  const save = async () => {
    if (!form || busy || !readyToSave(form)) return;
    const built = buildRecord(form);
    if (!built.ok) {
      setFormError(built.error);
      return;
    }
    setFormError("");
    if (await run("mcp-save", { mcp: built.record })) setForm(null);
    else if (takeFailure) setFormError(takeFailure());
  };
  return (
    <div data-slot="mcp-page" className="flex flex-col gap-4">
      <Caption>{"启用后写入 " + file + "；第一次改动前会自动备份原文件。你自己加的服务不会被覆盖。"}</Caption>
      {servers.length === 0 && !form && <EmptyCard heading="还没有 MCP 服务">MCP 让助手连接文件、数据库、浏览器等外部工具。</EmptyCard>}
      {servers.length > 0 && (
        <ListCard label="MCP 服务列表">
          {servers.map((s) => (
            <ListRow
              key={s.id || s.name}
              data-server={s.id || s.name}
              icon={s.type === "http" || s.type === "sse" ? Globe : Terminal}
              name={s.name}
              mono
              summary={serverSummary(s)}
              badges={
                <>
                  {s.enabled && !s.external && (
                    <Badge size="compact" color="green" variant="dot">
                      使用中
                    </Badge>
                  )}
                  {s.external && (
                    <Badge size="compact" color="gray">
                      外部
                    </Badge>
                  )}
                  {s.conflict && (
                    <Badge size="compact" color="amber">
                      名称冲突
                    </Badge>
                  )}
                </>
              }
            >
              {!s.external && (
                <>
                  <Button variant="ghost" size="compact" disabled={busy} onClick={() => open(formFromServer(s))}>
                    编辑
                    <ForName name={s.name} />
                  </Button>
                  <Button
                    variant="tertiary"
                    size="compact"
                    disabled={busy || s.conflict === true}
                    onClick={() => void run(s.enabled ? "mcp-disable" : "mcp-enable", { promptId: s.id })}
                  >
                    {s.enabled ? "停用" : "启用"}
                    <ForName name={s.name} />
                  </Button>
                  <Button variant="ghost" size="compact" disabled={busy} onClick={() => void run("mcp-delete", { promptId: s.id })}>
                    删除
                    <ForName name={s.name} />
                  </Button>
                </>
              )}
            </ListRow>
          ))}
        </ListCard>
      )}
      {form ? (
        <ServerForm
          form={form}
          error={formError}
          busy={busy}
          onChange={setForm}
          onCancel={() => setForm(null)}
          onSave={() => void save()}
        />
      ) : (
        <div>
          <Button variant="tertiary" leadingIcon={Plus} disabled={busy} onClick={() => open(EMPTY_FORM)}>
            添加 MCP 服务
          </Button>
        </div>
      )}
    </div>
  );
}

function ServerForm({
  form,
  error,
  busy,
  onChange,
  onCancel,
  onSave,
}: {
  form: McpForm;
  error: string;
  busy: boolean;
  onChange: (f: McpForm) => void;
  onCancel: () => void;
  onSave: () => void;
}) {
  const set = (key: keyof McpForm) => (e: { target: { value: string } }) => onChange({ ...form, [key]: e.target.value });
  const saved = form.id !== "" ? <FieldDescription>已保存的值不会显示；“名称=”留空表示保留原值。</FieldDescription> : null;
  const remote = form.type !== "stdio";
  return (
    <PageCard label={form.id ? "编辑 MCP 服务" : "添加 MCP 服务"}>
      <form
        className="flex flex-col gap-3 p-4"
        onSubmit={(e) => {
          e.preventDefault();
          onSave();
        }}
      >
        <Line label="名称" id="mcp-name">
          <Input
            id="mcp-name"
            placeholder="例如 filesystem"
            value={form.name}
            onChange={(e) => onChange({ ...form, name: clip(e.target.value, MCP_NAME_LIMIT) })}
          />
        </Line>
        <Segmented<McpType> label="连接方式" options={MCP_TYPES} value={form.type} onPick={(type) => onChange({ ...form, type })} />
        {remote ? (
          <>
            <Line label="地址" id="mcp-url">
              <Input
                id="mcp-url"
                placeholder={form.type === "sse" ? "https://example.com/sse" : "https://example.com/mcp"}
                value={form.url}
                onChange={set("url")}
              />
            </Line>
            <Line label="请求头（每行一个 名称=值）" id="mcp-headers">
              <Textarea id="mcp-headers" rows={2} placeholder="Authorization=Bearer …" value={form.headers} onChange={set("headers")} />
              {saved}
            </Line>
          </>
        ) : (
          <>
            <Line label="命令" id="mcp-command">
              <Input id="mcp-command" placeholder="例如 npx" value={form.command} onChange={set("command")} />
            </Line>
            <Line label="参数（每行一个）" id="mcp-args">
              <Textarea id="mcp-args" rows={3} placeholder={"-y\n@modelcontextprotocol/server-filesystem"} value={form.args} onChange={set("args")} />
            </Line>
            <Line label="环境变量（每行一个 名称=值）" id="mcp-env">
              <Textarea id="mcp-env" rows={2} placeholder="API_KEY=…" value={form.env} onChange={set("env")} />
              {saved}
            </Line>
            <Line label="工作目录（可选）" id="mcp-cwd">
              <Input id="mcp-cwd" placeholder="留空则由助手决定" value={form.cwd} onChange={set("cwd")} />
            </Line>
          </>
        )}
        {error && <FieldError data-part="form-error">{error}</FieldError>}
        <div className="flex justify-end gap-2">
          <Button type="button" variant="ghost" size="compact" onClick={onCancel}>
            取消
          </Button>
          <Button type="submit" variant="primary" size="compact" disabled={busy || !readyToSave(form)}>
            保存
          </Button>
        </div>
      </form>
    </PageCard>
  );
}

function Line({ label, id, children }: { label: string; id: string; children: ReactNode }) {
  return (
    <Field>
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      {children}
    </Field>
  );
}
