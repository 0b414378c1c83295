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
import { focusedOrLast, landFocus } from "./components/focus";
import { useLiveText } from "./components/useLiveText";
import { progressPercent, progressText } from "./lib/view";
import {
  MESSAGES,
  activeWorkspace,
  cancelJob,
  clearMessage,
  createDemoWorkspace,
  initialize,
  loadActivity,
  pageBusy as isPageBusy,
  refuseDrop,
  selectWorkspace,
  setActiveFolder,
  undo,
  useAppStore,
} from "./store/appStore";
import "./styles/frame.css";

export type View = "files" | "activity" | "settings";

const VIEW_TITLES: Record<View, string> = { files: "文件建议", activity: "操作记录", settings: "设置" };

export function App() {
  const [currentView, setCurrentView] = useState<View>("files");
  const [workspaceDialogOpen, setWorkspaceDialogOpen] = useState(false);
  const [newWorkspaceName, setNewWorkspaceName] = useState("");
  const [newWorkspaceFolder, setNewWorkspaceFolder] = useState<string | null>(null);
  const [settingsForm, setSettingsForm] = useState<Settings | null>(null);
  const [dragActive, setDragActive] = useState(false);

  const workspace = useAppStore(activeWorkspace);
  const hasPreview = useAppStore((s) => s.preview !== null);
  const pageBusy = useAppStore(isPageBusy);

  // When a long action or a save ends, the focus lands on the control that started it.
  useEffect(() => {
    let starter: Element | null = null;
    return useAppStore.subscribe((state, prev) => {
      const busy = isPageBusy(state);
      if (busy === isPageBusy(prev)) return;
      if (busy) starter = focusedOrLast();
      else landFocus(starter, { due: () => !isPageBusy(useAppStore.getState()) });
    });
  }, []);

  useEffect(() => {
    void initialize();
    let unsubscribe: (() => void) | null = null;
    let unmounted = false;
    const onDrag = (event: DragDropEvent) => {
      if (event.type === "enter") setDragActive(true);
      else if (event.type === "leave") setDragActive(false);
      else if (event.type === "drop") {
        setDragActive(false);
        // The busy state at the moment of the drop.
        if (isPageBusy(useAppStore.getState())) return;
        if (useAppStore.getState().activeWorkspaceId === null) refuseDrop(MESSAGES.dropNoWorkspace);
        else if (event.paths.length !== 1) refuseDrop(MESSAGES.dropNotOne);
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
            <span className="breadcrumb" title={workspace ? workspace.name : undefined}>
              {workspace ? workspace.name : "工作区"}
            </span>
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
<FilesView onNewWorkspace={openWorkspaceDialog} onDemo={startDemo} />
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
      {hasPreview && <PreviewDialog />}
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
  const listRef = useRef<HTMLDivElement>(null);
  // The selected workspace is scrolled into the list's view, also when it was just created at its end.
  useEffect(() => {
    const list = listRef.current;
    const item = list?.querySelector<HTMLElement>(".workspace-item.active");
    if (!list || !item) return;
    const view = list.getBoundingClientRect();
    const box = item.getBoundingClientRect();
    if (box.top < view.top) list.scrollTop -= view.top - box.top;
    else if (box.bottom > view.bottom) list.scrollTop += box.bottom - view.bottom;
  }, [activeId, workspaces]);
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
      <div className="workspace-list" ref={listRef}>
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
              <span title={w.name}>{w.name}</span>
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

// The banners stand in live regions that stay in the page while they come and go, so that a
// screen reader speaks each message and each step of progress where it appears, wherever the
// focus is. The regions draw nothing of their own.
function MessageBanner() {
  const error = useAppStore((s) => s.error);
  const notice = useAppStore((s) => s.notice);
  const count = useAppStore((s) => s.messageCount);
  const message = error ?? notice;
  const live = useLiveText<HTMLDivElement>(message, count);
  const banner = (
    // It takes the focus when the control that started an action is gone (focus.ts).
    <div
      key={live.key}
      ref={live.ref}
      className={error !== null ? "message-banner error" : "message-banner"}
      role="status"
      tabIndex={-1}
    >
      <AppIcon name={error !== null ? "alert" : "check"} size={17} />
      {/* A block, not a span: this engine leaves a span that a flex box lays out as a block
          out of the accessible tree, text and all. */}
      <div className="message-text">{message}</div>
      <button type="button" className="icon-button" aria-label="关闭提示" onClick={clearMessage}>
        <AppIcon name="close" size={15} />
      </button>
    </div>
  );
  // A notice is told when the reader is free, an error at once: two regions in the banner's place,
  // since this engine loses a region whose politeness changes with its content.
  return (
    <>
      <div className="message-region" aria-live="polite">
        {error === null && notice !== null && banner}
      </div>
      <div className="message-region" aria-live="assertive">
        {error !== null && banner}
      </div>
    </>
  );
}

function ProgressBanner() {
  const progress = useAppStore((s) => s.progress);
  return (
    <div className="progress-region" aria-live="polite">
      {progress !== null && (
        <div className="progress-banner" role="status">
          <span className="spinner" />
          {/* Each step is a new element, which the live region tells; this engine tells nothing of
              a text changed in place. */}
          <div className="progress-text" key={progressText(progress)}>
            {progressText(progress)}
          </div>
          <div className="progress-track">
            <div style={{ width: `${progressPercent(progress)}%` }} />
          </div>
          <button type="button" onClick={() => void cancelJob()}>
            取消
          </button>
        </div>
      )}
    </div>
  );
}
