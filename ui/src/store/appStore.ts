import { create } from "zustand";
import { commandClient, toErrorMessage } from "../api/client";
import type {
  ActivityEntry,
  AnalysisPatch,
  FileRecord,
  Preview,
  ProgressPayload,
  Settings,
  Workspace,
} from "../api/types";
import { analyzedFileIds } from "../lib/format";

export const STORE_ID = "quorvane";

export type BusyState = "init" | "workspace" | "scan" | "analyze" | "preview" | "execute" | "undo" | "settings";

export interface AppState {
  workspaces: Workspace[];
  activeWorkspaceId: string | null;
  workspaceRequestId: number;
  files: FileRecord[];
  activeFileId: string | null;
  selectedIds: string[];
  // Insertion order is the order in which drafts are saved before a preview.
  drafts: Map<string, AnalysisPatch>;
  settings: Settings | null;
  activity: ActivityEntry[];
  preview: Preview | null;
  busy: BusyState | null;
  progress: ProgressPayload | null;
  error: string | null;
  notice: string | null;
}

export function initialAppState(): AppState {
  return {
    workspaces: [],
    activeWorkspaceId: null,
    workspaceRequestId: 0,
    files: [],
    activeFileId: null,
    selectedIds: [],
    drafts: new Map(),
    settings: null,
    activity: [],
    preview: null,
    busy: null,
    progress: null,
    error: null,
    notice: null,
  };
}

// The page's one store; the actions below are plain functions over it.
export const useAppStore = create<AppState>()(() => initialAppState());

const get = useAppStore.getState;
const set = useAppStore.setState;
const client = commandClient;

const MAX_UNSELECTED_ANALYSIS = 200;

export const MESSAGES = {
  nothingToAnalyze: "当前没有可分析的文件，请重新扫描。",
  tooManyToAnalyze: "当前文件较多。请先勾选要分析的文件，再开始分析。",
  folderBound: "文件夹已关联。点击“扫描文件夹”读取文件。",
  cancelSent: "取消请求已发送，正在安全停止。",
  settingsSaved: "设置已保存。",
  demoCreated: "演示工作区已创建并扫描。这里的文件均为测试数据，点击“分析当前文件夹”生成建议。",
  workspaceCreated: (name: string) => `已创建工作区“${name}”。`,
  scanned: (count: number, warnings: readonly string[]) =>
    `扫描完成，发现 ${count} 个支持的文件。` +
    (warnings.length > 0 ? `另有 ${warnings.length} 条提醒：${warnings[0]}` : ""),
  analyzed: (count: number) => `已分析 ${count} 个文件。请逐项核对建议和来源标签。`,
} as const;

// ---- getters ----

export function activeWorkspace(state: AppState): Workspace | null {
  return state.workspaces.find((w) => w.id === state.activeWorkspaceId) ?? null;
}

export function activeFile(state: AppState): FileRecord | null {
  if (state.activeFileId === null) return null;
  return state.files.find((f) => f.id === state.activeFileId) ?? null;
}

let selectedCache: { files: FileRecord[]; ids: string[]; result: FileRecord[] } | null = null;

// Kept stable while files and selection are unchanged, so views can subscribe to it.
export function selectedFiles(state: AppState): FileRecord[] {
  if (selectedCache && selectedCache.files === state.files && selectedCache.ids === state.selectedIds) {
    return selectedCache.result;
  }
  const ids = new Set(state.selectedIds);
  const result = ids.size === 0 ? [] : state.files.filter((f) => ids.has(f.id));
  selectedCache = { files: state.files, ids: state.selectedIds, result };
  return result;
}

// ---- banner ----

export function setError(value: unknown): void {
  set({ error: toErrorMessage(value), notice: null });
}

export function clearMessage(): void {
  set({ error: null, notice: null });
}

function isActive(workspaceId: string): boolean {
  return get().activeWorkspaceId === workspaceId;
}

function replaceWorkspace(workspace: Workspace): void {
  set((s) => ({ workspaces: s.workspaces.map((w) => (w.id === workspace.id ? workspace : w)) }));
}

// Runs one workspace-bound action: its busy value for the whole run, the banner cleared first, and
// a failure shown only while its workspace is still the active one. A scan or analysis also shows
// a starting progress, cleared at the end.
async function runBound(
  busy: BusyState,
  workspaceId: string,
  body: () => Promise<void>,
  options: { progress?: ProgressPayload; onFailure?: () => void } = {},
): Promise<void> {
  set(options.progress ? { busy, progress: options.progress } : { busy });
  clearMessage();
  try {
    await body();
  } catch (err) {
    if (isActive(workspaceId)) {
      setError(err);
      options.onFailure?.();
    }
  } finally {
    set(options.progress ? { busy: null, progress: null } : { busy: null });
  }
}

// ---- start-up and theme ----

export function applyTheme(): void {
  const theme = get().settings?.theme;
  document.documentElement.setAttribute("data-theme", theme ? theme : "system");
}

export async function initialize(): Promise<void> {
  set({ busy: "init" });
  try {
    await client.onProgress((payload) => set({ progress: payload }));
    const [workspaces, settings] = await settleBoth(client.listWorkspaces(), client.getSettings());
    set({ workspaces, settings });
    applyTheme();
    if (workspaces.length > 0) await selectWorkspace(workspaces[0].id);
  } catch (err) {
    setError(err);
  } finally {
    set({ busy: null });
  }
}

// Waits for both calls to settle, then fails with the first failure if there was one.
async function settleBoth<A, B>(a: Promise<A>, b: Promise<B>): Promise<[A, B]> {
  const [ra, rb] = await Promise.allSettled([a, b]);
  if (ra.status === "rejected") throw ra.reason;
  if (rb.status === "rejected") throw rb.reason;
  return [ra.value, rb.value];
}

// ---- workspaces ----

export async function selectWorkspace(id: string): Promise<void> {
  const request = get().workspaceRequestId + 1;
  set({
    workspaceRequestId: request,
    activeWorkspaceId: id,
    activeFileId: null,
    selectedIds: [],
    drafts: new Map(),
    preview: null,
  });
  const [files, activity] = await Promise.allSettled([client.listFiles(id), client.listActivity(id)]);
  const state = get();
  if (state.activeWorkspaceId !== id || state.workspaceRequestId !== request) return;
  // A list that could not be loaded is emptied: the previous workspace's content must not stand
  // for this one's.
  set({
    files: files.status === "fulfilled" ? files.value : [],
    activity: activity.status === "fulfilled" ? activity.value : [],
  });
  if (files.status === "rejected") setError(files.reason);
  else if (activity.status === "rejected") setError(activity.reason);
}

export async function createWorkspace(name: string, folder: string | null): Promise<boolean> {
  set({ busy: "workspace" });
  clearMessage();
  try {
    let workspace: Workspace;
    try {
      workspace = await client.createWorkspace(name.trim());
    } catch (err) {
      setError(err);
      return false;
    }
    set((s) => ({ workspaces: [...s.workspaces, workspace] }));
    if (folder) {
      try {
        workspace = await client.setWorkspaceFolder(workspace.id, folder);
        replaceWorkspace(workspace);
      } catch (err) {
        await selectWorkspace(workspace.id);
        setError(err);
        return true;
      }
    }
    await selectWorkspace(workspace.id);
    set({ notice: MESSAGES.workspaceCreated(workspace.name) });
    return true;
  } finally {
    set({ busy: null });
  }
}

export async function createDemoWorkspace(): Promise<boolean> {
  set({ busy: "workspace" });
  clearMessage();
  try {
    let workspace: Workspace;
    try {
      workspace = await client.createDemoWorkspace();
    } catch (err) {
      setError(err);
      return false;
    }
    set((s) => ({ workspaces: [...s.workspaces, workspace] }));
    await selectWorkspace(workspace.id);
    set({ busy: null });
    await scan();
    if (get().error === null) set({ notice: MESSAGES.demoCreated });
    return true;
  } finally {
    set({ busy: null });
  }
}

export async function setActiveFolder(path: string): Promise<void> {
  const workspaceId = get().activeWorkspaceId;
  if (workspaceId === null) return;
  await runBound("workspace", workspaceId, async () => {
    const workspace = await client.setWorkspaceFolder(workspaceId, path);
    // The record is replaced even when the user has moved on: the sidebar must not keep a stale folder.
    replaceWorkspace(workspace);
    if (!isActive(workspaceId)) return;
    set({ files: [], activeFileId: null, selectedIds: [], drafts: new Map(), notice: MESSAGES.folderBound });
  });
}

// ---- jobs ----

export async function scan(): Promise<void> {
  const workspaceId = get().activeWorkspaceId;
  if (workspaceId === null) return;
  const progress = { phase: "scan", current: 0, total: 0 };
  await runBound(
    "scan",
    workspaceId,
    async () => {
      const result = await client.scanDirectory(workspaceId);
      if (!isActive(workspaceId)) return;
      set({
        files: result.files,
        activeFileId: null,
        selectedIds: [],
        drafts: new Map(),
        preview: null,
        notice: MESSAGES.scanned(result.scanned, result.warnings),
      });
      await loadActivity();
    },
    { progress },
  );
}

export async function analyze(): Promise<void> {
  const { activeWorkspaceId: workspaceId, files, selectedIds } = get();
  if (workspaceId === null || files.length === 0) return;
  const ticked = selectedIds.length > 0;
  const ids = ticked ? [...selectedIds] : files.filter((f) => f.status !== "missing").map((f) => f.id);
  if (ids.length === 0) {
    set({ error: MESSAGES.nothingToAnalyze });
    return;
  }
  if (!ticked && ids.length > MAX_UNSELECTED_ANALYSIS) {
    set({ error: MESSAGES.tooManyToAnalyze });
    return;
  }
  const progress = { phase: "analyze", current: 0, total: ids.length };
  await runBound(
    "analyze",
    workspaceId,
    async () => {
      const result = await client.analyzeFiles(workspaceId, ids);
      if (!isActive(workspaceId)) return;
      set({ files: result.files, preview: null, notice: MESSAGES.analyzed(result.analyzed) });
      await loadActivity();
    },
    { progress },
  );
}

export async function cancelJob(): Promise<void> {
  try {
    await client.cancelJob();
    set({ notice: MESSAGES.cancelSent });
  } catch (err) {
    setError(err);
  }
}

// ---- selection and drafts ----

export function toggleSelection(id: string): void {
  set((s) => ({
    selectedIds: s.selectedIds.includes(id) ? s.selectedIds.filter((x) => x !== id) : [...s.selectedIds, id],
  }));
}

export function selectAllAnalyzed(): void {
  const { files, selectedIds } = get();
  const ids = analyzedFileIds(files);
  const ticked = new Set(selectedIds);
  const allTicked = ids.length > 0 && ids.every((id) => ticked.has(id));
  set({ selectedIds: allTicked ? [] : ids });
}

export function setDraft(fileId: string, fields: AnalysisPatch): void {
  set((s) => {
    const drafts = new Map(s.drafts);
    drafts.set(fileId, { ...(s.drafts.get(fileId) ?? {}), ...fields });
    return { drafts };
  });
}

export async function saveDraft(fileId: string): Promise<boolean> {
  const draft = get().drafts.get(fileId);
  if (!draft || Object.keys(draft).length === 0) return true;
  const workspaceId = get().activeWorkspaceId;
  let record: FileRecord;
  try {
    record = await client.updateAnalysis(fileId, draft);
  } catch (err) {
    setError(err);
    return false;
  }
  if (get().activeWorkspaceId !== workspaceId || record.workspaceId !== workspaceId) return false;
  set((s) => {
    const drafts = new Map(s.drafts);
    // Edits typed while the save was under way stay as a draft over the saved record.
    if (drafts.get(fileId) === draft) drafts.delete(fileId);
    return { files: s.files.map((f) => (f.id === record.id ? record : f)), drafts };
  });
  return true;
}

// ---- preview, execution, undo ----

export async function previewSelected(moveFiles: boolean): Promise<void> {
  const workspaceId = get().activeWorkspaceId;
  if (workspaceId === null || get().selectedIds.length === 0) return;
  await runBound("preview", workspaceId, async () => {
    for (const fileId of [...get().drafts.keys()]) {
      if (!(await saveDraft(fileId))) return;
    }
    if (!isActive(workspaceId)) return;
    const preview = await client.previewTransaction(workspaceId, get().selectedIds, moveFiles);
    if (!isActive(workspaceId)) return;
    set({ preview });
  });
}

export async function executePreview(): Promise<void> {
  const { activeWorkspaceId: workspaceId, preview } = get();
  if (workspaceId === null || preview === null || preview.conflictCount > 0) return;
  await runBound(
    "execute",
    workspaceId,
    async () => {
      const result = await client.executeTransaction(workspaceId, preview.previewId);
      if (!isActive(workspaceId)) return;
      set({ notice: result.message, preview: null, selectedIds: [], drafts: new Map() });
      await reloadFiles(workspaceId);
    },
    { onFailure: () => set({ preview: null }) },
  );
}

export async function undo(): Promise<void> {
  const workspaceId = get().activeWorkspaceId;
  if (workspaceId === null) return;
  await runBound("undo", workspaceId, async () => {
    const result = await client.undoLastTransaction(workspaceId);
    if (!isActive(workspaceId)) return;
    set({ notice: result.message });
    await reloadFiles(workspaceId);
  });
}

// After a transaction: the workspace's files as they now are on disk, then its activity.
async function reloadFiles(workspaceId: string): Promise<void> {
  const files = await client.listFiles(workspaceId);
  if (!isActive(workspaceId)) return;
  set({ files });
  await loadActivity();
}

// ---- activity and settings ----

export async function loadActivity(): Promise<void> {
  const workspaceId = get().activeWorkspaceId;
  try {
    const activity = await client.listActivity(workspaceId);
    if (get().activeWorkspaceId === workspaceId) set({ activity });
  } catch (err) {
    if (get().activeWorkspaceId === workspaceId) setError(err);
  }
}

export async function saveSettings(settings: Settings): Promise<void> {
  set({ busy: "settings" });
  clearMessage();
  try {
    const saved = await client.saveSettings(settings);
    set({ settings: saved });
    applyTheme();
    set({ notice: MESSAGES.settingsSaved });
  } catch (err) {
    setError(err);
  } finally {
    set({ busy: null });
  }
}
