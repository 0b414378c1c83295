import { useCallback, useEffect, useRef, useState } from "react";
import { commandClient } from "./api/client";
import type { DragDropEvent } from "./bridge";
import type { Settings } from "./api/types";
import { AppIcon } from "./components/AppIcon";
import { ActivityView } from "./components/ActivityView";
import { FilesView } from "./components/FilesView";
import { PreviewDialog } from "./components/PreviewDialog";
import { SettingsView } from "./components/SettingsView";
import { WorkspaceDialog } from "./components/WorkspaceDialog";
import { DEFAULT_TEMPLATE, progressPercent, progressText, type FileFilter } from "./lib/view";
import {
  activeWorkspace,
  cancelJob,
  clearMessage,
  createDemoWorkspace,
  initialize,
  loadActivity,
  selectWorkspace,
  setActiveFolder,
  setError,
  undo,
  useAppStore,
} from "./store/appStore";

export type View = "files" | "activity" | "settings";

const VIEW_TITLES: Record<View, string> = { files: "文件建议", activity: "操作记录", settings: "设置" };

const DROP_MESSAGES = {
  noWorkspace: "请先创建工作区，再拖入一个本地文件夹。",
  notOne: "请只拖入一个本地文件夹。",
} as const;

export function App() {
  const [currentView, setCurrentView] = useState<View>("files");
  const [workspaceDialogOpen, setWorkspaceDialogOpen] = useState(false);
  const [newWorkspaceName, setNewWorkspaceName] = useState("");
  const [newWorkspaceFolder, setNewWorkspaceFolder] = useState<string | null>(null);
  const [searchText, setSearchText] = useState("");
  const [fileFilter, setFileFilter] = useState<FileFilter>("all");
  const [moveFilesChoice, setMoveFilesChoice] = useState(true);
  const [settingsForm, setSettingsForm] = useState<Settings | null>(null);
  const [savingTemplate, setSavingTemplate] = useState(false);
  const [dragActive, setDragActive] = useState(false);

  const busy = useAppStore((s) => s.busy);
  const workspace = useAppStore(activeWorkspace);
  const hasPreview = useAppStore((s) => s.preview !== null);
  const suggestMoveFiles = useAppStore((s) => s.settings?.suggestMoveFiles);
  const pageBusy = busy !== null || savingTemplate;

  const workspaceTemplate = workspace ? workspace.namingTemplate : DEFAULT_TEMPLATE;
  const [templateInput, setTemplateInput] = useState(workspaceTemplate);
  useEffect(() => setTemplateInput(workspaceTemplate), [workspaceTemplate]);
  useEffect(() => {
    if (typeof suggestMoveFiles === "boolean") setMoveFilesChoice(suggestMoveFiles);
  }, [suggestMoveFiles]);

  // The drop handler reads the busy state at the moment of the drop.
  const pageBusyRef = useRef(pageBusy);
  pageBusyRef.current = pageBusy;

  useEffect(() => {
    void initialize();
    let unsubscribe: (() => void) | null = null;
    let unmounted = false;
    const onDrag = (event: DragDropEvent) => {
      if (event.type === "enter") setDragActive(true);
      else if (event.type === "leave") setDragActive(false);
      else if (event.type === "drop") {
        setDragActive(false);
        if (pageBusyRef.current) return;
        if (useAppStore.getState().activeWorkspaceId === null) useAppStore.setState({ error: DROP_MESSAGES.noWorkspace });
        else if (event.paths.length !== 1) useAppStore.setState({ error: DROP_MESSAGES.notOne });
        else void setActiveFolder(event.paths[0]);
      }
    };
    commandClient.onDragDrop(onDrag).then(
      (stop) => {
        if (unmounted) stop();
        else unsubscribe = stop;
      },
      () => {
        // Without the desktop shell the page works without drag and drop.
      },
    );
    return () => {
      unmounted = true;
      unsubscribe?.();
    };
  }, []);

  const switchView = useCallback((view: View) => {
    setCurrentView(view);
    if (view === "activity") void loadActivity();
    if (view === "settings") {
      const settings = useAppStore.getState().settings;
      setSettingsForm(settings ? { ...settings } : null);
    }
  }, []);

  const openWorkspaceDialog = useCallback(() => setWorkspaceDialogOpen(true), []);
  const startDemo = useCallback(async () => {
    if (await createDemoWorkspace()) setCurrentView("files");
  }, []);

  const saveNamingTemplate = useCallback(async (value: string) => {
    const id = useAppStore.getState().activeWorkspaceId;
    const template = value.trim();
    if (id === null || template === "") return;
    setSavingTemplate(true);
    clearMessage();
    try {
      const updated = await commandClient.setWorkspaceNamingTemplate(id, template);
      useAppStore.setState((s) => ({ workspaces: s.workspaces.map((w) => (w.id === updated.id ? updated : w)) }));
      const files = await commandClient.listFiles(id);
      if (useAppStore.getState().activeWorkspaceId === id) {
        useAppStore.setState({ files, notice: "命名规则已保存，已有自动建议已更新。人工修改保持不变。" });
      }
    } catch (err) {
      setError(err);
    } finally {
      setSavingTemplate(false);
    }
  }, []);

  return (
    <div className="app-shell">
      {dragActive && (
        <div className="drop-overlay">
          <AppIcon name="folder" size={32} />
          <strong>放开以关联文件夹</strong>
          <span>关联后可扫描文件，现有文件不会被修改</span>
        </div>
      )}
      <Sidebar
        currentView={currentView}
        pageBusy={pageBusy}
        onSwitch={switchView}
        onSelect={(id) => {
          void selectWorkspace(id);
          setCurrentView("files");
        }}
        onAdd={openWorkspaceDialog}
        onDemo={startDemo}
      />
      <div className="work-area">
        <header className="topbar">
          <div className="topbar-title">
            <span className="breadcrumb">{workspace ? workspace.name : "工作区"}</span>
            <span className="slash">/</span>
            <strong>{VIEW_TITLES[currentView]}</strong>
          </div>
          <div className="topbar-actions">
            <span className="local-badge">
              <span className="local-dot" />
              LOCAL FIRST
            </span>
            {workspace && (
              <button type="button" className="text-button undo-button" disabled={pageBusy} onClick={() => void undo()}>
                <AppIcon name="undo" size={16} />
                撤销上一次整理
              </button>
            )}
          </div>
        </header>
        <MessageBanner />
        <ProgressBanner />
        {currentView === "files" && (
          <FilesView
            pageBusy={pageBusy}
            searchText={searchText}
            setSearchText={setSearchText}
            fileFilter={fileFilter}
            setFileFilter={setFileFilter}
            moveFilesChoice={moveFilesChoice}
            setMoveFilesChoice={setMoveFilesChoice}
            templateInput={templateInput}
            setTemplateInput={setTemplateInput}
            savingTemplate={savingTemplate}
            saveNamingTemplate={saveNamingTemplate}
            onNewWorkspace={openWorkspaceDialog}
            onDemo={startDemo}
          />
        )}
        {currentView === "activity" && <ActivityView />}
        {currentView === "settings" && (
          <SettingsView settingsForm={settingsForm} setSettingsForm={setSettingsForm} pageBusy={pageBusy} />
        )}
      </div>
      {workspaceDialogOpen && (
        <WorkspaceDialog
          name={newWorkspaceName}
          setName={setNewWorkspaceName}
          folder={newWorkspaceFolder}
          setFolder={setNewWorkspaceFolder}
          pageBusy={pageBusy}
          onClose={() => setWorkspaceDialogOpen(false)}
          onCreated={() => {
            setWorkspaceDialogOpen(false);
            setNewWorkspaceName("");
            setNewWorkspaceFolder(null);
            setCurrentView("files");
          }}
        />
      )}
      {hasPreview && <PreviewDialog pageBusy={pageBusy} />}
    </div>
  );
}

interface SidebarProps {
  currentView: View;
  pageBusy: boolean;
  onSwitch(view: View): void;
  onSelect(id: string): void;
  onAdd(): void;
  onDemo(): void;
}

const NAV: ReadonlyArray<{ view: View; icon: string; label: string }> = [
  { view: "files", icon: "list", label: "文件建议" },
  { view: "activity", icon: "clock", label: "操作记录" },
  { view: "settings", icon: "settings", label: "设置" },
];

function Sidebar({ currentView, pageBusy, onSwitch, onSelect, onAdd, onDemo }: SidebarProps) {
  const workspaces = useAppStore((s) => s.workspaces);
  const activeId = useAppStore((s) => s.activeWorkspaceId);
  return (
    <aside className="sidebar">
      <div className="brand">
        <div className="brand-mark">
          <AppIcon name="file" size={20} />
        </div>
        <div>
          <strong>Quorvane</strong>
          <span>让文件自己知道自己应该叫什么</span>
        </div>
      </div>
      <div className="sidebar-section-label">
        WORKSPACE
        <button type="button" className="icon-button add-workspace" title="新建工作区" aria-label="新建工作区" onClick={onAdd}>
          <AppIcon name="plus" size={16} />
        </button>
      </div>
      <div className="workspace-list">
        {workspaces.map((w) => (
          <button
            type="button"
            key={w.id}
            className={w.id === activeId ? "workspace-item active" : "workspace-item"}
            disabled={pageBusy}
            onClick={() => onSelect(w.id)}
          >
            <span className="workspace-icon">
              <AppIcon name="folder" size={17} />
            </span>
            <span className="workspace-label">
              {w.name}
              {w.isDemo && <small>测试数据</small>}
            </span>
          </button>
        ))}
        {workspaces.length === 0 && (
          <button type="button" className="workspace-empty" onClick={onAdd}>
            <AppIcon name="plus" size={16} />
            创建第一个工作区
          </button>
        )}
      </div>
      <div className="sidebar-divider" />
      <div className="sidebar-section-label">导航</div>
      <nav className="main-nav" aria-label="主导航">
        {NAV.map((n) => (
          <button
            type="button"
            key={n.view}
            className={n.view === currentView ? "active" : undefined}
            onClick={() => onSwitch(n.view)}
          >
            <AppIcon name={n.icon} size={17} />
            {n.label}
          </button>
        ))}
      </nav>
      <div className="sidebar-bottom">
        <button type="button" className="demo-link" disabled={pageBusy} onClick={onDemo}>
          <AppIcon name="plus" size={15} />
          创建演示工作区
        </button>
        <div className="privacy-pill">
          <AppIcon name="shield" size={15} />
          原始文件保留在本机
        </div>
      </div>
    </aside>
  );
}

function MessageBanner() {
  const error = useAppStore((s) => s.error);
  const notice = useAppStore((s) => s.notice);
  if (error === null && notice === null) return null;
  return (
    <div className={error !== null ? "message-banner error" : "message-banner"} role="status">
      <AppIcon name={error !== null ? "alert" : "check"} size={17} />
      <span>{error ?? notice}</span>
      <button type="button" className="icon-button" aria-label="关闭提示" onClick={clearMessage}>
        <AppIcon name="close" size={15} />
      </button>
    </div>
  );
}

function ProgressBanner() {
  const progress = useAppStore((s) => s.progress);
  if (progress === null) return null;
  return (
    <div className="progress-banner" role="status">
      <span className="spinner" />
      <span>{progressText(progress)}</span>
      <div className="progress-track">
        <div style={{ width: `${progressPercent(progress)}%` }} />
      </div>
      <button type="button" onClick={() => void cancelJob()}>
        取消
      </button>
    </div>
  );
}
