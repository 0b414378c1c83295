import { useEffect, useMemo, useRef } from "react";
import { commandClient } from "../api/client";
import { analyzedFileIds } from "../lib/format";
import { FILE_FILTERS, TEMPLATE_PRESETS, isPreset, prepareSearch, visibleFiles, type FileFilter } from "../lib/view";
import {
  activeWorkspace,
  analyze,
  previewSelected,
  scan,
  selectedFiles,
  setActiveFolder,
  setError,
  useAppStore,
} from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { FileTable } from "./FileTable";
import { Inspector } from "./Inspector";

interface Props {
  pageBusy: boolean;
  searchText: string;
  setSearchText(text: string): void;
  fileFilter: FileFilter;
  setFileFilter(filter: FileFilter): void;
  moveFilesChoice: boolean;
  setMoveFilesChoice(value: boolean): void;
  templateInput: string;
  setTemplateInput(value: string): void;
  savingTemplate: boolean;
  saveNamingTemplate(template: string): Promise<void>;
  onNewWorkspace(): void;
  onDemo(): void;
}

export function FilesView(props: Props) {
  return (
    <div className="content-grid">
      <FileMain {...props} />
      <Inspector pageBusy={props.pageBusy} />
    </div>
  );
}

function FileMain(props: Props) {
  const { pageBusy, searchText, fileFilter, templateInput, savingTemplate } = props;
  const workspace = useAppStore(activeWorkspace);
  const files = useAppStore((s) => s.files);
  const selectedIds = useAppStore((s) => s.selectedIds);
  const selected = useAppStore(selectedFiles);
  const scrollRef = useRef<HTMLElement>(null);

  const shown = useMemo(() => visibleFiles(files, fileFilter, searchText), [files, fileFilter, searchText]);
  const analyzedIds = useMemo(() => analyzedFileIds(files), [files]);
  useEffect(() => prepareSearch(files), [files]);

  if (!workspace) {
    return (
      <main className="file-main">
        <div className="welcome-empty">
          <div className="empty-art">
            <AppIcon name="folder" size={36} />
          </div>
          <h1>从一个工作区开始</h1>
          <p>关联本地文件夹，扫描并分析文档。所有更改都会先预览，由你确认后执行。</p>
          <button type="button" className="primary-button" onClick={props.onNewWorkspace}>
            <AppIcon name="plus" size={17} />
            新建工作区
          </button>
          <button type="button" className="quiet-link" onClick={props.onDemo}>
            或创建演示工作区
          </button>
        </div>
      </main>
    );
  }

  const hasFolder = Boolean(workspace.rootPath);
  const canAnalyze = hasFolder && files.length > 0 && !pageBusy;
  const previewableCount = selected.reduce((n, f) => (f.analysis ? n + 1 : n), 0);
  const custom = !isPreset(templateInput);

  const chooseFolder = async () => {
    try {
      const path = await commandClient.chooseDirectory();
      if (path !== null) await setActiveFolder(path);
    } catch (err) {
      setError(err);
    }
  };

  return (
    <main className="file-main" ref={scrollRef}>
      <div className="page-heading">
        <div className="eyebrow">FILE WORKSPACE</div>
        <h1>
          {workspace.name}
          {workspace.isDemo && <span className="demo-tag">演示数据</span>}
        </h1>
        <p>查看文档内容生成的命名建议，逐项确认后整理。</p>
      </div>

      <div className="folder-card">
        <div className="folder-card-icon">
          <AppIcon name="folder" size={20} />
        </div>
        <div className="folder-card-info">
          <span>当前文件夹</span>
          {hasFolder ? <strong title={workspace.rootPath!}>{workspace.rootPath}</strong> : <strong>尚未选择文件夹</strong>}
        </div>
        <button type="button" className="secondary-button small" disabled={pageBusy} onClick={() => void chooseFolder()}>
          {hasFolder ? "更换" : "选择文件夹"}
        </button>
      </div>

      <div className="action-row">
        <div className="action-row-left">
          <button type="button" className="secondary-button" disabled={!hasFolder || pageBusy} onClick={() => void scan()}>
            <AppIcon name="refresh" size={16} />
            {files.length > 0 ? "重新扫描" : "扫描文件夹"}
          </button>
          <button type="button" className="primary-button" disabled={!canAnalyze} onClick={() => void analyze()}>
            <AppIcon name="spark" size={16} />
            {selectedIds.length > 0 ? `分析选中 ${selectedIds.length} 项` : "分析当前文件夹"}
          </button>
        </div>
        <span className="hint">扫描只读取文件，不会修改原文件</span>
      </div>

      <section className="rule-strip">
        <div>
          <div className="rule-label">命名规则</div>
          <div className="rule-note">更改后重新分析文件</div>
        </div>
        <div className="rule-controls">
          <select
            aria-label="命名规则预设"
            value={templateInput}
            onChange={(e) => {
              props.setTemplateInput(e.target.value);
              void props.saveNamingTemplate(e.target.value);
            }}
          >
            {TEMPLATE_PRESETS.map((p) => (
              <option key={p.value} value={p.value}>
                {p.ruleLabel}
              </option>
            ))}
            {custom && <option value={templateInput}>自定义</option>}
          </select>
          <input
            className="rule-input"
            aria-label="自定义命名模板"
            spellCheck={false}
            value={templateInput}
            onChange={(e) => props.setTemplateInput(e.target.value)}
          />
          <button
            type="button"
            className="text-button"
            disabled={savingTemplate || pageBusy || templateInput === workspace.namingTemplate}
            onClick={() => void props.saveNamingTemplate(templateInput)}
          >
            保存
          </button>
        </div>
      </section>

      <div className="list-toolbar">
        <div className="list-toolbar-title">
          <h2>文件列表</h2>
          <span>
            {`${shown.length} / ${files.length}`}
          </span>
        </div>
        <div className="list-tools">
          <label className="search-box">
            <AppIcon name="search" size={16} />
            <input
              type="text"
              value={searchText}
              placeholder="搜索文件、项目或建议"
              aria-label="搜索文件"
              onChange={(e) => props.setSearchText(e.target.value)}
            />
          </label>
          <select
            className="filter-select"
            aria-label="过滤文件"
            value={fileFilter}
            onChange={(e) => props.setFileFilter(e.target.value as FileFilter)}
          >
            {FILE_FILTERS.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
        </div>
      </div>

      {files.length === 0 ? (
        <div className="files-empty">
          <div className="empty-small">
            <AppIcon name="file" size={28} />
          </div>
          {hasFolder ? (
            <>
              <h3>还没有扫描结果</h3>
              <p>点击“扫描文件夹”读取 DOCX、PDF、PPTX 和 TXT 文件。</p>
            </>
          ) : (
            <>
              <h3>先选择一个本地文件夹</h3>
              <p>Quorvane 只在你确认后执行重命名和移动。</p>
            </>
          )}
        </div>
      ) : shown.length === 0 ? (
        <div className="files-empty compact">
          <h3>没有匹配的文件</h3>
          <p>尝试调整搜索词或过滤条件。</p>
        </div>
      ) : (
        <FileTable
          rows={shown}
          rootPath={workspace.rootPath}
          analyzedIds={analyzedIds}
          selectedIds={selectedIds}
          scrollRef={scrollRef}
        />
      )}

      {files.length > 0 && (
        <div className="bottom-bar">
          <div>
            <strong>{`已选择 ${selectedIds.length} 个文件`}</strong>
            <span>{`${previewableCount} 项可预览 · 文件操作始终需要确认`}</span>
          </div>
          <div className="bottom-controls">
            <label className="switch-label">
              <input
                type="checkbox"
                checked={props.moveFilesChoice}
                onChange={(e) => props.setMoveFilesChoice(e.target.checked)}
              />
              建议移动目录
            </label>
            <button
              type="button"
              className="primary-button"
              disabled={previewableCount === 0 || previewableCount !== selectedIds.length || pageBusy}
              onClick={() => void previewSelected(props.moveFilesChoice)}
            >
              预览整理
              <AppIcon name="arrow-right" size={16} />
            </button>
          </div>
        </div>
      )}
    </main>
  );
}
