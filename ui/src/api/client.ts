import type { DragDropEvent, QuorvaneBridge } from "../bridge";
import type {
  ActivityEntry,
  AnalysisPatch,
  AnalyzeResult,
  FileRecord,
  Preview,
  ProgressPayload,
  ScanResult,
  Settings,
  TransactionResult,
  Workspace,
} from "./types";

const PROGRESS_EVENT = "quorvane-progress";
const BRIDGE_NAME = "__QUORVANE_IPC__";
export const BRIDGE_MISSING_MESSAGE = "桌面后端不可用。请在项目根目录运行 scripts/run，启动完整的桌面应用。";
const GENERIC_FAILURE = "操作失败，请重试。";

export type BridgeSource = () => QuorvaneBridge | undefined;

function missingBridge(): Error {
  return new Error(`window.${BRIDGE_NAME} is not available: the page runs outside the desktop shell`);
}

// Every call goes through here so that a missing bridge, or one that throws instead of
// answering with a rejected promise, still gives a pending result that fails.
function withBridge<T>(source: BridgeSource, use: (bridge: QuorvaneBridge) => Promise<unknown>): Promise<T> {
  const bridge = source();
  if (!bridge) return Promise.reject(missingBridge());
  try {
    return use(bridge) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export function createCommandClient(source: BridgeSource) {
  const call = <T>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
    withBridge<T>(source, (b) => (args === undefined ? b.invoke(cmd) : b.invoke(cmd, args)));

  return {
    listWorkspaces: () => call<Workspace[]>("list_workspaces"),
    createWorkspace: (name: string) => call<Workspace>("create_workspace", { name }),
    setWorkspaceFolder: (workspaceId: string, rootPath: string) =>
      call<Workspace>("set_workspace_folder", { workspaceId, rootPath }),
    setWorkspaceNamingTemplate: (workspaceId: string, template: string) =>
      call<Workspace>("set_workspace_naming_template", { workspaceId, template }),
    createDemoWorkspace: () => call<Workspace>("create_demo_workspace"),
    scanDirectory: (workspaceId: string) => call<ScanResult>("scan_directory", { workspaceId }),
    listFiles: (workspaceId: string) => call<FileRecord[]>("list_files", { workspaceId }),
    analyzeFiles: (workspaceId: string, fileIds: string[]) =>
      call<AnalyzeResult>("analyze_files", { workspaceId, fileIds }),
    updateAnalysis: (fileId: string, patch: AnalysisPatch) => call<FileRecord>("update_analysis", { fileId, patch }),
    previewTransaction: (workspaceId: string, fileIds: string[], moveFiles: boolean) =>
      call<Preview>("preview_transaction", { workspaceId, fileIds, moveFiles }),
    executeTransaction: (workspaceId: string, previewId: string) =>
      call<TransactionResult>("execute_transaction", { workspaceId, previewId }),
    undoLastTransaction: (workspaceId: string) => call<TransactionResult>("undo_last_transaction", { workspaceId }),
    listActivity: (workspaceId?: string | null) =>
      call<ActivityEntry[]>("list_activity", workspaceId == null ? {} : { workspaceId }),
    getSettings: () => call<Settings>("get_settings"),
    saveSettings: (settings: Settings) => call<Settings>("save_settings", { settings }),
    cancelJob: () => call<boolean>("cancel_job"),

    onProgress: (handler: (payload: ProgressPayload) => void) =>
      withBridge<() => void>(source, (b) => b.listen(PROGRESS_EVENT, (p) => handler(p as ProgressPayload))),
    onDragDrop: (handler: (event: DragDropEvent) => void) =>
      withBridge<() => void>(source, (b) => b.onDragDrop(handler)),
    chooseDirectory: async (): Promise<string | null> => {
      const answer = await call<unknown>("plugin:dialog|open", {
        options: { directory: true, multiple: false, title: "选择工作区文件夹" },
      });
      return typeof answer === "string" ? answer : null;
    },
  };
}

export type CommandClient = ReturnType<typeof createCommandClient>;

export const commandClient: CommandClient = createCommandClient(() =>
  typeof window === "undefined" ? undefined : window.__QUORVANE_IPC__,
);

// A failure met only outside the desktop shell is replaced by one fixed message.
export function mapBridgeMissing(text: string): string {
  return text.includes(BRIDGE_NAME) ? BRIDGE_MISSING_MESSAGE : text;
}

// Turns whatever a failed call gave into the one text the message banner shows.
export function toErrorMessage(value: unknown): string {
  let text: string | null = null;
  if (typeof value === "string") {
    text = value;
  } else if (value instanceof Error) {
    text = value.message;
  } else if (typeof value === "object" && value !== null) {
    const record = value as { message?: unknown; error?: unknown };
    if (typeof record.message === "string") text = record.message;
    else if (typeof record.error === "string") text = record.error;
  }
  return text === null ? GENERIC_FAILURE : mapBridgeMissing(text);
}
