import { useLayoutEffect, useRef, type FormEvent, type ReactNode } from "react";
import type { Settings } from "../api/types";
import { TEMPLATE_PRESETS, isPreset } from "../lib/view";
import { saveSettings } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import "../styles/settings.css";

interface Props {
  settingsForm: Settings | null;
  setSettingsForm(form: Settings): void;
  pageBusy: boolean;
}

export function SettingsView({ settingsForm: form, setSettingsForm, pageBusy }: Props) {
  const update = <K extends keyof Settings>(key: K, value: Settings[K]) => {
    if (form) setSettingsForm({ ...form, [key]: value });
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (form && !pageBusy) void saveSettings(form);
  };

  return (
    <main className="single-page settings-page">
      <div className="single-heading">
        <div className="eyebrow">PREFERENCES</div>
        <h1>设置</h1>
        <p>配置分析方式、命名习惯和文件扫描范围。</p>
      </div>
      {form && (
        <form className="settings-form" onSubmit={submit}>
          <Card icon="spark" title="智能分析" text="默认使用本机启发式规则，无需 API Key。">
            <label className="field">
              <span>AI Provider</span>
              <select value={form.aiProvider} onChange={(e) => update("aiProvider", e.target.value)}>
                <option value="heuristic">本机启发式（无需联网）</option>
                <option value="openai">OpenAI 兼容接口</option>
              </select>
            </label>
            {form.aiProvider === "openai" && (
              <>
                <label className="field">
                  <span>API Endpoint</span>
                  <input
                    type="text"
                    spellCheck={false}
                    placeholder="https://.../v1"
                    value={form.apiEndpoint}
                    onChange={(e) => update("apiEndpoint", e.target.value)}
                  />
                </label>
                <label className="field">
                  <span>模型名称</span>
                  <input
                    type="text"
                    spellCheck={false}
                    placeholder="模型 ID"
                    value={form.model}
                    onChange={(e) => update("model", e.target.value)}
                  />
                </label>
                <label className="field">
                  <span>API Key</span>
                  <input
                    type="password"
                    autoComplete="off"
                    placeholder="在本机设置，不写入项目"
                    value={form.apiKey}
                    onChange={(e) => update("apiKey", e.target.value)}
                  />
                </label>
                <p className="field-help">启用云端 AI 后，仅分析所需的有限文本片段可能发送给所选模型。原始文件始终保留在本机。</p>
              </>
            )}
            <label className="field">
              <span>最大 AI 文本长度（字符）</span>
              <input
                type="number"
                min={200}
                max={8000}
                step={100}
                value={form.maxAiTextLength}
                onChange={(e) => update("maxAiTextLength", e.target.value === "" ? "" : Number(e.target.value))}
              />
            </label>
          </Card>
          <Card icon="folder" title="整理规则" text="这些默认值应用于新建工作区。">
            <label className="field">
              <span>默认命名模板</span>
              <TemplateSelect value={form.defaultNamingTemplate} onChange={(v) => update("defaultNamingTemplate", v)} />
            </label>
            <label className="toggle-row">
              <div>
                <strong>建议移动目录</strong>
                <span>预览时可单独关闭；执行前始终需要确认。</span>
              </div>
              <input
                type="checkbox"
                checked={form.suggestMoveFiles}
                onChange={(e) => update("suggestMoveFiles", e.target.checked)}
              />
            </label>
            <label className="toggle-row">
              <div>
                <strong>扫描子目录</strong>
                <span>包含工作区文件夹下的子目录。</span>
              </div>
              <input
                type="checkbox"
                checked={form.scanSubdirectories}
                onChange={(e) => update("scanSubdirectories", e.target.checked)}
              />
            </label>
          </Card>
          <Card icon="settings" title="外观" text="根据你的桌面环境选择主题。">
            <label className="field">
              <span>主题</span>
              <select value={form.theme} onChange={(e) => update("theme", e.target.value)}>
                <option value="system">跟随系统</option>
                <option value="light">浅色</option>
                <option value="dark">深色</option>
              </select>
            </label>
          </Card>
          <div className="settings-footer">
            <button type="submit" className="primary-button" disabled={pageBusy}>
              保存设置
            </button>
          </div>
        </form>
      )}
    </main>
  );
}

function Card({ icon, title, text, children }: { icon: string; title: string; text: string; children: ReactNode }) {
  return (
    <section className="settings-card">
      <div className="settings-card-head">
        <span className="settings-icon">
          <AppIcon name={icon} size={18} />
        </span>
        <div>
          <h2>{title}</h2>
          <p>{text}</p>
        </div>
      </div>
      <div className="settings-fields">{children}</div>
    </section>
  );
}

// A stored template that is no preset shows no option chosen, and stays as it is until one is picked.
function TemplateSelect({ value, onChange }: { value: string; onChange(value: string): void }) {
  const ref = useRef<HTMLSelectElement>(null);
  useLayoutEffect(() => {
    if (ref.current && !isPreset(value)) ref.current.selectedIndex = -1;
  });
  return (
    <select ref={ref} value={value} onChange={(e) => onChange(e.target.value)}>
      {TEMPLATE_PRESETS.map((p) => (
        <option key={p.value} value={p.value}>
          {p.settingsLabel}
        </option>
      ))}
    </select>
  );
}
