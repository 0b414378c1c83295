import { useEffect, useMemo, useRef, type RefObject } from "react";
import { commandClient } from "../api/client";
import type { Workspace } from "../api/types";
import { analyzedFileIds } from "../lib/format";
import { FILE_FILTERS, TEMPLATE_PRESETS, isPreset, prepareSearch, visibleFiles, type FileFilter } from "../lib/view";
import {
  activeWorkspace,
  analyze,
  pageBusy,
  previewSelected,
  saveNamingTemplate,
  scan,
  selectedFiles,
  setActiveFolder,
  setError,
  setFileFilter,
  setMoveFilesChoice,
  setSearchText,
  setTemplateInput,
  useAppStore,
} from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { EmptyState } from "./EmptyState";
import { FILE_LIST_TITLE, FileTable } from "./FileTable";
import { Inspector } from "./Inspector";
import "../styles/files.css";

interface Props {
  onNewWorkspace(): void;
  onDemo(): void;
}

export function FilesView({ onNewWorkspace, onDemo }: Props) {
  const workspace = useAppStore(activeWorkspace);
  const hasFiles = useAppStore((s) => s.files.length > 0);
  const scrollRef = useRef<HTMLElement>(null);
  return (
    <div className="content-grid">
      {workspace ? (
        <main className="file-main" ref={scrollRef}>
          <FolderHeader workspace={workspace} />
          <RuleStrip workspace={workspace} />
          <FileList workspace={workspace} scrollRef={scrollRef} />
        </main>
      ) : (
        <main className="file-main">
          <EmptyState
            className="welcome-empty"
            tile={{ className: "empty-art", icon: "folder", size: 36 }}
            headingLevel="h1"
            heading="从一个工作区开始"
            text="关联本地文件夹，扫描并分析文档。所有更改都会先预览，由你确认后执行。"
          >
            <button type="button" className="primary-button" onClick={onNewWorkspace}>
              <AppIcon name="plus" size={17} />
              新建工作区
            </button>
            <button type="button" className="quiet-link" onClick={onDemo}>
              或创建演示工作区
            </button>
          </EmptyState>
        </main>
      )}
      <Inspector />
      {/* After the inspector, so that Tab goes from the table to the file's details, then to the
          actions; the grid draws it at the foot of the main column. */}
      {workspace && hasFiles && <BottomBar />}
    </div>
  );
}

// The workspace's name, its folder with the button that changes it, and scan and analyse.
function FolderHeader({ workspace }: { workspace: Workspace }) {
  const busy = useAppStore(pageBusy);
  const fileCount = useAppStore((s) => s.files.length);
  const selectedCount = useAppStore((s) => s.selectedIds.length);
  const hasFolder = Boolean(workspace.rootPath);
  const canAnalyze = hasFolder && fileCount > 0 && !busy;

  const chooseFolder = async () => {
    try {
      const path = await commandClient.chooseDirectory();
      if (path !== null) await setActiveFolder(path);
    } catch (err) {
      setError(err);
    }
  };

  return (
    <>
      <div className="page-heading">
        <div className="eyebrow">FILE WORKSPACE</div>
        <h1>
          <span className="page-title" title={workspace.name}>
            {workspace.name}
          </span>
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
        <button type="button" className="secondary-button small" disabled={busy} onClick={() => void chooseFolder()}>
          {hasFolder ? "更换" : "选择文件夹"}
        </button>
      </div>

      <div className="action-row">
        <div className="action-row-left">
          <button type="button" className="secondary-button" disabled={!hasFolder || busy} onClick={() => void scan()}>
            <AppIcon name="refresh" size={16} />
            {fileCount > 0 ? "重新扫描" : "扫描文件夹"}
          </button>
          <button type="button" className="primary-button" disabled={!canAnalyze} onClick={() => void analyze()}>
            <AppIcon name="spark" size={16} />
            {selectedCount > 0 ? `分析选中 ${selectedCount} 项` : "分析当前文件夹"}
          </button>
        </div>
        <span className="hint">扫描只读取文件，不会修改原文件</span>
      </div>
    </>
  );
}

// The workspace's naming template: a preset, or a template typed in the field.
function RuleStrip({ workspace }: { workspace: Workspace }) {
  const busy = useAppStore(pageBusy);
  const templateInput = useAppStore((s) => s.templateInput);
  const savingTemplate = useAppStore((s) => s.savingTemplate);
  return (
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
            setTemplateInput(e.target.value);
            void saveNamingTemplate(e.target.value);
          }}
        >
          {TEMPLATE_PRESETS.map((p) => (
            <option key={p.value} value={p.value}>
              {p.ruleLabel}
            </option>
          ))}
          {!isPreset(templateInput) && <option value={templateInput}>自定义</option>}
        </select>
        <input
          className="rule-input"
          aria-label="自定义命名模板"
          spellCheck={false}
          value={templateInput}
          onChange={(e) => setTemplateInput(e.target.value)}
        />
        <button
          type="button"
          className="text-button"
          disabled={savingTemplate || busy || templateInput === workspace.namingTemplate}
          onClick={() => void saveNamingTemplate(templateInput)}
        >
          保存
        </button>
      </div>
    </section>
  );
}

// The search and filter over the workspace's files, and the table of those that match.
function FileList({ workspace, scrollRef }: { workspace: Workspace; scrollRef: RefObject<HTMLElement | null> }) {
  const files = useAppStore((s) => s.files);
  const selectedIds = useAppStore((s) => s.selectedIds);
  const searchText = useAppStore((s) => s.searchText);
  const fileFilter = useAppStore((s) => s.fileFilter);
  const shown = useMemo(() => visibleFiles(files, fileFilter, searchText), [files, fileFilter, searchText]);
  const analyzedIds = useMemo(() => analyzedFileIds(files), [files]);
  useEffect(() => prepareSearch(files), [files]);
  const hasFolder = Boolean(workspace.rootPath);

  return (
    <>
      <div className="list-toolbar">
        <div className="list-toolbar-title">
          <h2 id={FILE_LIST_TITLE}>文件列表</h2>
          <span>{`${shown.length} / ${files.length}`}</span>
        </div>
        <div className="list-tools">
          <label className="search-box">
            <AppIcon name="search" size={16} />
            <input
              type="text"
              value={searchText}
              placeholder="搜索文件、项目或建议"
              aria-label="搜索文件"
              onChange={(e) => setSearchText(e.target.value)}
            />
          </label>
          <select
            className="filter-select"
            aria-label="过滤文件"
            value={fileFilter}
            onChange={(e) => setFileFilter(e.target.value as FileFilter)}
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
        <EmptyState
          className="files-empty"
          tile={{ className: "empty-small", icon: "file", size: 28 }}
          heading={hasFolder ? "还没有扫描结果" : "先选择一个本地文件夹"}
          text={hasFolder ? "点击“扫描文件夹”读取 DOCX、PDF、PPTX 和 TXT 文件。" : "Quorvane 只在你确认后执行重命名和移动。"}
        />
      ) : shown.length === 0 ? (
        <EmptyState className="files-empty compact" heading="没有匹配的文件" text="尝试调整搜索词或过滤条件。" />
      ) : (
        <FileTable
          rows={shown}
          rootPath={workspace.rootPath}
          analyzedIds={analyzedIds}
          selectedIds={selectedIds}
          scrollRef={scrollRef}
        />
      )}
    </>
  );
}

// The selection's count, the move choice and the button that asks for a preview.
function BottomBar() {
  const busy = useAppStore(pageBusy);
  const selectedCount = useAppStore((s) => s.selectedIds.length);
  const previewableCount = useAppStore((s) => selectedFiles(s).reduce((n, f) => (f.analysis ? n + 1 : n), 0));
  const moveFilesChoice = useAppStore((s) => s.moveFilesChoice);
  return (
    <div className="bottom-bar">
      <div>
        <strong>{`已选择 ${selectedCount} 个文件`}</strong>
        {/* A block, not a span, which this engine leaves out of the accessible tree in a flex box. */}
        <div>{`${previewableCount} 项可预览 · 文件操作始终需要确认`}</div>
      </div>
      <div className="bottom-controls">
        <label className="switch-label">
          <input type="checkbox" checked={moveFilesChoice} onChange={(e) => setMoveFilesChoice(e.target.checked)} />
          建议移动目录
        </label>
        <button
          type="button"
          className="primary-button"
          disabled={previewableCount === 0 || previewableCount !== selectedCount || busy}
          onClick={() => void previewSelected(moveFilesChoice)}
        >
          预览整理
          <AppIcon name="arrow-right" size={16} />
        </button>
      </div>
    </div>
  );
}
