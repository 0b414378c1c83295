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
import { DEFAULT_TEMPLATE, type FileFilter } from "../lib/view";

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
  // How many errors and notices have been set: one that repeats the text shown is a new message.
  messageCount: number;
  // The files view's own controls, kept here so that they survive a change of view or workspace.
  searchText: string;
  fileFilter: FileFilter;
  moveFilesChoice: boolean;
  templateInput: string;
  savingTemplate: boolean;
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
    messageCount: 0,
    searchText: "",
    fileFilter: "all",
    moveFilesChoice: true,
    templateInput: DEFAULT_TEMPLATE,
    savingTemplate: false,
  };
}

// The page's one store; the actions below are plain functions over it.
export const useAppStore = create<AppState>()(() => initialAppState());

// Two controls follow a stored value whenever that value changes, and hold the user's own edit
// in between: the template field follows the active workspace's template, the move checkbox the
// setting.
useAppStore.subscribe((state, prev) => {
  const template = activeTemplate(state);
  if (template !== activeTemplate(prev)) useAppStore.setState({ templateInput: template });
  const move = state.settings?.suggestMoveFiles;
  if (typeof move === "boolean" && move !== prev.settings?.suggestMoveFiles) useAppStore.setState({ moveFilesChoice: move });
});

function activeTemplate(state: AppState): string {
  return activeWorkspace(state)?.namingTemplate ?? DEFAULT_TEMPLATE;
}

const get = useAppStore.getState;
const client = commandClient;

// The actions' one way to change the store. Setting an error or a notice counts a new message,
// which the banner tells even when its text is the one shown.
function set(change: Partial<AppState> | ((state: AppState) => Partial<AppState>)): void {
  const next = typeof change === "function" ? change(get()) : change;
  const message = (next.error ?? next.notice ?? null) !== null;
  useAppStore.setState(message ? { ...next, messageCount: get().messageCount + 1 } : next);
}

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
  templateSaved: "命名规则已保存，已有自动建议已更新。人工修改保持不变。",
  dropNoWorkspace: "请先创建工作区，再拖入一个本地文件夹。",
  dropNotOne: "请只拖入一个本地文件夹。",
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

// A long action is under way, or the naming template is being saved: the views disable their
// controls meanwhile.
export function pageBusy(state: AppState): boolean {
  return state.busy !== null || state.savingTemplate;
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

// Runs a long action under its busy value, cleared at the end whatever the outcome. A scan or
// analysis also shows a starting progress, cleared with it.
async function withBusy<T>(busy: BusyState, body: () => Promise<T>, progress?: ProgressPayload): Promise<T> {
  set(progress ? { busy, progress } : { busy });
  try {
    return await body();
  } finally {
    set(progress ? { busy: null, progress: null } : { busy: null });
  }
}

// Runs one workspace-bound action under its busy value, the banner cleared first, and a failure
// shown only while its workspace is still the active one.
async function runBound(
  busy: BusyState,
  workspaceId: string,
  body: () => Promise<void>,
  options: { progress?: ProgressPayload; onFailure?: () => void } = {},
): Promise<void> {
  await withBusy(
    busy,
    async () => {
      clearMessage();
      try {
        await body();
      } catch (err) {
        if (isActive(workspaceId)) {
          setError(err);
          options.onFailure?.();
        }
      }
    },
    options.progress,
  );
}

// Runs a long job: its command, then, while its workspace is still active, what its answer
// changes. A job that ends in a refusal may still have stored part of its work (the files
// analysed before a cancel, a transaction rolled back), so the list and the activity are loaded
// again, in the background, as the success path shows them; the refusal stays in the banner.
async function runJob<T>(
  busy: BusyState,
  workspaceId: string,
  command: () => Promise<T>,
  apply: (answer: T) => Promise<void>,
  options: { progress?: ProgressPayload; onFailure?: () => void } = {},
): Promise<void> {
  let refused = false;
  await runBound(
    busy,
    workspaceId,
    async () => {
      let answer: T;
      try {
        answer = await command();
      } catch (err) {
        refused = true;
        throw err;
      }
      if (isActive(workspaceId)) await apply(answer);
    },
    {
      progress: options.progress,
      onFailure: () => {
        options.onFailure?.();
        if (refused) void reloadAfterRefusal(workspaceId);
      },
    },
  );
}

// The workspace's files and activity after a refused job. The selection keeps only the ids still
// listed; drafts and the active file stay, as after a finished analysis. A list that a newer
// answer has replaced meanwhile is left as it is, and a failure of this load leaves the
// refusal's message in the banner and the list as it was.
async function reloadAfterRefusal(workspaceId: string): Promise<void> {
  const { workspaceRequestId: request, files: before, activity: activityBefore } = get();
  const [files, activity] = await Promise.allSettled([client.listFiles(workspaceId), client.listActivity(workspaceId)]);
  const state = get();
  if (state.activeWorkspaceId !== workspaceId || state.workspaceRequestId !== request) return;
  if (files.status === "fulfilled" && state.files === before) {
    const listed = new Set(files.value.map((f) => f.id));
    set({ files: files.value, selectedIds: state.selectedIds.filter((id) => listed.has(id)) });
  }
  if (activity.status === "fulfilled" && state.activity === activityBefore) set({ activity: activity.value });
}

// ---- start-up and theme ----

export function applyTheme(): void {
  const theme = get().settings?.theme;
  document.documentElement.setAttribute("data-theme", theme ? theme : "system");
}

export async function initialize(): Promise<void> {
  await withBusy("init", async () => {
    try {
      await client.onProgress((payload) => set({ progress: payload }));
      const [workspaces, settings] = await settleBoth(client.listWorkspaces(), client.getSettings());
      set({ workspaces, settings });
      applyTheme();
      if (workspaces.length > 0) await selectWorkspace(workspaces[0].id);
    } catch (err) {
      setError(err);
    }
  });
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
  return withBusy("workspace", async () => {
    clearMessage();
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
  });
}

export async function createDemoWorkspace(): Promise<boolean> {
  const created = await withBusy("workspace", async () => {
    clearMessage();
    let workspace: Workspace;
    try {
      workspace = await client.createDemoWorkspace();
    } catch (err) {
      setError(err);
      return false;
    }
    set((s) => ({ workspaces: [...s.workspaces, workspace] }));
    await selectWorkspace(workspace.id);
    return true;
  });
  if (!created) return false;
  // The scan sets its own busy value and progress.
  await scan();
  if (get().error === null) set({ notice: MESSAGES.demoCreated });
  return true;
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
  await runJob(
    "scan",
    workspaceId,
    () => client.scanDirectory(workspaceId),
    async (result) => {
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
  await runJob(
    "analyze",
    workspaceId,
    () => client.analyzeFiles(workspaceId, ids),
    async (result) => {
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
  await runJob(
    "execute",
    workspaceId,
    () => client.executeTransaction(workspaceId, preview.previewId),
    async (result) => {
      set({ notice: result.message, preview: null, selectedIds: [], drafts: new Map() });
      await reloadFiles(workspaceId);
    },
    { onFailure: () => set({ preview: null }) },
  );
}

export async function undo(): Promise<void> {
  const workspaceId = get().activeWorkspaceId;
  if (workspaceId === null) return;
  await runJob(
    "undo",
    workspaceId,
    () => client.undoLastTransaction(workspaceId),
    async (result) => {
      set({ notice: result.message });
      await reloadFiles(workspaceId);
    },
  );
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
  await withBusy("settings", async () => {
    clearMessage();
    try {
      const saved = await client.saveSettings(settings);
      set({ settings: saved });
      applyTheme();
      set({ notice: MESSAGES.settingsSaved });
    } catch (err) {
      setError(err);
    }
  });
}

// ---- the files view's controls ----

export function setSearchText(searchText: string): void {
  set({ searchText });
}

export function setFileFilter(fileFilter: FileFilter): void {
  set({ fileFilter });
}

export function setMoveFilesChoice(moveFilesChoice: boolean): void {
  set({ moveFilesChoice });
}

export function setTemplateInput(templateInput: string): void {
  set({ templateInput });
}

// Saves the given template as the active workspace's, then reloads its files, whose automatic
// suggestions the native side has rendered anew. Selection, drafts and preview are kept.
export async function saveNamingTemplate(value: string): Promise<void> {
  const id = get().activeWorkspaceId;
  const template = value.trim();
  if (id === null || template === "") return;
  set({ savingTemplate: true });
  clearMessage();
  try {
    replaceWorkspace(await client.setWorkspaceNamingTemplate(id, template));
    const files = await client.listFiles(id);
    if (isActive(id)) set({ files, notice: MESSAGES.templateSaved });
  } catch (err) {
    setError(err);
  } finally {
    set({ savingTemplate: false });
  }
}

// ---- what the views choose directly ----

export function openFile(fileId: string): void {
  set({ activeFileId: fileId });
}

export function closeFile(): void {
  set({ activeFileId: null });
}

export function closePreview(): void {
  set({ preview: null });
}

// A dropped folder that cannot be taken: the error is shown, the notice left as it is.
export function refuseDrop(message: string): void {
  set({ error: message });
}
