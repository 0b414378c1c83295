import { useMemo } from "react";
import type { AnalysisPatchKey, FileAnalysis } from "../api/types";
import { formatDate, formatSize, mergeDraft, relativePath } from "../lib/format";
import { confidencePercent, extensionClass, typeLabel, versionGroup } from "../lib/view";
import { activeFile, activeWorkspace, closeFile, pageBusy, saveDraft, setDraft, useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { EmptyState } from "./EmptyState";
import { landFocus } from "./focus";
import "../styles/inspector.css";

const ANALYSIS_FIELDS: ReadonlyArray<[string, AnalysisPatchKey]> = [
  ["识别项目", "detectedProject"],
  ["文档用途", "documentType"],
  ["检测标题", "title"],
  ["可能版本", "version"],
];

export function Inspector() {
  const busy = useAppStore(pageBusy);
  const file = useAppStore(activeFile);
  const files = useAppStore((s) => s.files);
  const draft = useAppStore((s) => (file ? s.drafts.get(file.id) : undefined));
  const rootPath = useAppStore((s) => activeWorkspace(s)?.rootPath ?? null);
  const shown = useMemo(() => (file ? mergeDraft(file, draft) : null), [file, draft]);
  const group = useMemo(() => versionGroup(files, shown), [files, shown]);

  if (!file) {
    return (
      <aside className="inspector">
        <EmptyState
          className="inspector-placeholder"
          tile={{ className: "inspector-placeholder-icon", icon: "file", size: 25 }}
          heading="选择文件查看详情"
          text="可以在这里核对分析依据，并直接修改建议名称和目录。"
        />
      </aside>
    );
  }

  const duplicate = file.duplicateOf ? files.find((f) => f.id === file.duplicateOf) : undefined;
  const field = (label: string, key: AnalysisPatchKey, analysis: FileAnalysis, placeholder?: string) => (
    <label className="field" key={key}>
      <span>{label}</span>
      <input
        type="text"
        value={analysis[key]}
        placeholder={placeholder}
        onChange={(e) => setDraft(file.id, { [key]: e.target.value })}
      />
    </label>
  );

  return (
    <aside className="inspector">
      <div className="inspector-heading">
        <div className="eyebrow">INSPECTOR</div>
        <h2>文件详情</h2>
        <button
          type="button"
          className="icon-button"
          aria-label="关闭详情"
          onClick={closeFile}
        >
          <AppIcon name="close" size={16} />
        </button>
      </div>
      <div className="inspector-file">
        <span className={`file-type-icon large ${extensionClass(file)}`}>
          <AppIcon name="file" size={23} />
        </span>
        <div>
          <strong title={file.name}>{file.name}</strong>
          <span>{`${typeLabel(file)} · ${formatSize(file.size)}`}</span>
        </div>
      </div>
      <div className="inspector-scroll">
        {file.duplicateOf && (
          <div className="inline-warning">
            <AppIcon name="copy" size={16} />
            <span>{`与“${duplicate ? duplicate.name : "另一文件"}”的 SHA-256 完全相同。Quorvane 不会自动删除。`}</span>
          </div>
        )}
        {file.extractError && (
          <div className="inline-warning">
            <AppIcon name="alert" size={16} />
            <span>{file.extractError}</span>
          </div>
        )}
        <section className="detail-section">
          <h3>文件信息</h3>
          <div className="detail-row">
            <span>所在位置</span>
            <strong title={file.path}>{relativePath(file.path, rootPath)}</strong>
          </div>
          <div className="detail-row">
            <span>修改时间</span>
            <strong>{formatDate(file.modifiedAt)}</strong>
          </div>
          <div className="detail-row">
            <span>文件大小</span>
            <strong>{formatSize(file.size)}</strong>
          </div>
        </section>
        {shown ? (
          <>
            <section className="detail-section">
              <h3>
                内容分析
                <span className="provider-tag">{shown.provider === "heuristic" ? "本机规则" : shown.provider}</span>
              </h3>
              <div className="confidence">
                <div>
                  <span>建议置信度</span>
                  <strong>{`${Math.round(shown.confidence * 100)}%`}</strong>
                </div>
                <div className="confidence-track">
                  <div style={{ width: `${confidencePercent(shown.confidence)}%` }} />
                </div>
              </div>
              {ANALYSIS_FIELDS.map(([label, key]) => field(label, key, shown))}
            </section>
            {group.length > 1 && (
              <section className="detail-section">
                <h3>可能版本</h3>
                <p className="version-help">按修改时间推测，仅供参考</p>
                {group.map((f, i) => (
                  <div key={f.id} className={f.id === file.id ? "version-row current" : "version-row"}>
                    <span className="version-node">{i + 1}</span>
                    <div>
                      <strong title={f.name}>{`${f.analysis?.version || `v${i + 1}`} · ${f.name}`}</strong>
                      <span>{formatDate(f.modifiedAt)}</span>
                    </div>
                  </div>
                ))}
              </section>
            )}
            <section className="detail-section suggestion-section">
              <h3>整理建议</h3>
              {field("建议文件名", "suggestedName", shown)}
              {field("建议目录", "suggestedFolder", shown, "留空表示不移动")}
              <p className="field-help">人工修改优先于分析结果，预览前会自动保存。</p>
              <button
                type="button"
                className="secondary-button full-width"
                disabled={!draft || busy}
                onClick={(e) => {
                  const button = e.currentTarget;
                  // A save that works shows no message; a refusal is in the banner.
                  void saveDraft(file.id).then((saved) => landFocus(button, { reported: !saved }));
                }}
              >
                <AppIcon name="check" size={15} />
                保存修改
              </button>
            </section>
            <section className="detail-section">
              <h3>分析依据</h3>
              <p className="reasoning">{shown.reasoningSummary || "未提供分析依据。"}</p>
            </section>
          </>
        ) : (
          <div className="inspector-unanalysed">
            <AppIcon name="spark" size={19} />
            <p>分析后会在这里显示检测项目、文档类型、建议名称和依据。</p>
          </div>
        )}
      </div>
    </aside>
  );
}
