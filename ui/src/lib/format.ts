import type { AnalysisPatch, FileAnalysis, FileRecord, Preview } from "../api/types";

const DASH = "—";

// The analysis with the unsaved draft laid over it; null for a file without analysis.
export function mergeDraft(file: FileRecord, draft?: AnalysisPatch | null): FileAnalysis | null {
  if (!file.analysis) return null;
  return { ...file.analysis, ...(draft ?? {}) };
}

// Ids, in list order, of the files that have an analysis and are still on disk.
export function analyzedFileIds(files: readonly FileRecord[]): string[] {
  const ids: string[] = [];
  for (const file of files) {
    if (file.analysis !== null && file.analysis !== undefined && file.status !== "missing") ids.push(file.id);
  }
  return ids;
}

export interface PreviewCounts {
  total: number;
  operations: number;
  conflicts: number;
  unchanged: number;
}

const OPERATION_KINDS = new Set(["RENAME", "MOVE", "RENAME_MOVE"]);

export function previewSummary(preview: Preview): PreviewCounts {
  const counts: PreviewCounts = { total: preview.items.length, operations: 0, conflicts: 0, unchanged: 0 };
  for (const item of preview.items) {
    if (OPERATION_KINDS.has(item.kind)) counts.operations += 1;
    else if (item.kind === "CONFLICT") counts.conflicts += 1;
    else if (item.kind === "NO_CHANGE") counts.unchanged += 1;
  }
  return counts;
}

const KIB = 1024;
const MIB = 1024 * 1024;

export function formatSize(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return DASH;
  if (bytes < KIB) return `${bytes} B`;
  if (bytes < MIB) return `${(bytes / KIB).toFixed(1)} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

let dateFormatter: Intl.DateTimeFormat | null = null;

export function formatDate(text: string | null | undefined): string {
  if (text === null || text === undefined || text === "") return DASH;
  const millis = Date.parse(text);
  if (Number.isNaN(millis)) return text;
  dateFormatter ??= new Intl.DateTimeFormat("zh-CN", { dateStyle: "medium", timeStyle: "short" });
  return dateFormatter.format(new Date(millis));
}

// The path below the workspace folder with forward slashes, or the path unchanged when it
// does not lie below that folder.
export function relativePath(path: string, root: string | null | undefined): string {
  if (root === null || root === undefined || root === "") return path;
  const turnedPath = path.replace(/\\/g, "/");
  let turnedRoot = root.replace(/\\/g, "/");
  if (turnedRoot.endsWith("/")) turnedRoot = turnedRoot.slice(0, -1);
  const prefix = `${turnedRoot}/`;
  if (turnedPath.length < prefix.length) return path;
  if (turnedPath.slice(0, prefix.length).toLowerCase() !== prefix.toLowerCase()) return path;
  return turnedPath.slice(prefix.length);
}
