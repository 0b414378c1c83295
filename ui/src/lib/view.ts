import type { FileAnalysis, FileRecord, PreviewItemKind, ProgressPayload } from "../api/types";

export type Tone = "green" | "blue" | "red" | "muted";

export interface Badge {
  label: string;
  tone: Tone;
}

// The fields decide, not the status alone: the first rule that holds gives the badge.
export function statusBadge(file: FileRecord): Badge {
  if (file.status === "missing") return { label: "源文件不存在", tone: "red" };
  if (file.status === "organized") return { label: "已整理", tone: "green" };
  if (file.extractError) return { label: "解析失败", tone: "red" };
  const analysis = file.analysis;
  if (analysis) {
    if (analysis.suggestedName === file.name && !analysis.suggestedFolder) return { label: "无需修改", tone: "muted" };
    return { label: "已有建议", tone: "green" };
  }
  return { label: "未分析", tone: "muted" };
}

const KNOWN_TYPES = new Set(["DOCX", "PDF", "PPTX", "TXT"]);

export function typeLabel(file: Pick<FileRecord, "extension">): string {
  const upper = (file.extension ?? "").replace(/^\./, "").toUpperCase();
  return KNOWN_TYPES.has(upper) ? upper : "FILE";
}

export function extensionClass(file: Pick<FileRecord, "extension">): string {
  return (file.extension ?? "").replace(/^\./, "").toLowerCase();
}

const PHASE_LABELS: Record<string, string> = { scan: "正在扫描", extract: "正在解析文档", analyze: "正在分析" };

export function progressText(progress: ProgressPayload): string {
  const label = PHASE_LABELS[progress.phase] ?? progress.phase;
  return `${label} ${progress.current}` + (progress.total !== 0 ? ` / ${progress.total}` : "");
}

export function progressPercent(progress: ProgressPayload): number {
  if (progress.total === 0) return 15;
  return Math.min(100, (progress.current / progress.total) * 100);
}

export const DEFAULT_TEMPLATE = "{project}_{type}_{version}";

export const TEMPLATE_PRESETS: ReadonlyArray<{ value: string; ruleLabel: string; settingsLabel: string }> = [
  { value: "{project}_{type}", ruleLabel: "简洁型 · 项目_类型", settingsLabel: "简洁型 · {project}_{type}" },
  {
    value: "{project}_{type}_{version}",
    ruleLabel: "版本型 · 项目_类型_版本",
    settingsLabel: "版本型 · {project}_{type}_{version}",
  },
  {
    value: "{project}_{type}_{date}_{version}",
    ruleLabel: "完整型 · 项目_类型_日期_版本",
    settingsLabel: "完整型 · {project}_{type}_{date}_{version}",
  },
];

export function isPreset(template: string): boolean {
  return TEMPLATE_PRESETS.some((p) => p.value === template);
}

export type FileFilter = "all" | "suggested" | "duplicate" | "failed";

export const FILE_FILTERS: ReadonlyArray<{ value: FileFilter; label: string }> = [
  { value: "all", label: "全部文件" },
  { value: "suggested", label: "已有建议" },
  { value: "duplicate", label: "完全重复" },
  { value: "failed", label: "解析失败" },
];

// Records are replaced whole, never edited, so each one's search text is computed once.
const searchTexts = new WeakMap<FileRecord, string>();

function searchText(file: FileRecord): string {
  let text = searchTexts.get(file);
  if (text === undefined) {
    const a = file.analysis;
    text = [file.name, file.path, a?.suggestedName ?? "", a?.detectedProject ?? "", a?.documentType ?? ""]
      .join(" ")
      .toLowerCase();
    searchTexts.set(file, text);
  }
  return text;
}

// Fills the search texts of a new list in small slices while the page is idle, so that the
// first keystroke of a search over a long list does not pay for all of them at once.
export function prepareSearch(files: readonly FileRecord[]): () => void {
  let index = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const step = () => {
    const end = Math.min(files.length, index + 1000);
    for (; index < end; index++) searchText(files[index]);
    timer = index < files.length ? setTimeout(step, 0) : null;
  };
  // The first slice waits until the new list has been drawn.
  if (files.length > 0) timer = setTimeout(step, 100);
  return () => {
    if (timer !== null) clearTimeout(timer);
  };
}

export function visibleFiles(files: readonly FileRecord[], filter: string, search: string): FileRecord[] {
  const needle = search.trim().toLowerCase();
  return files.filter((file) => {
    if (filter === "suggested" && !file.analysis) return false;
    if (filter === "duplicate" && !file.duplicateOf) return false;
    if (filter === "failed" && !file.extractError) return false;
    return needle === "" || searchText(file).includes(needle);
  });
}

const OPERATION_TAGS: Record<string, { label: string; tone: Tone }> = {
  RENAME: { label: "重命名", tone: "blue" },
  MOVE: { label: "移动", tone: "blue" },
  RENAME_MOVE: { label: "重命名并移动", tone: "blue" },
  NO_CHANGE: { label: "无需修改", tone: "muted" },
  CONFLICT: { label: "文件名冲突", tone: "red" },
};

export function operationLabel(kind: PreviewItemKind | string): string {
  return OPERATION_TAGS[kind]?.label ?? kind;
}

export function operationTone(kind: PreviewItemKind | string): Tone {
  return OPERATION_TAGS[kind]?.tone ?? "muted";
}

export function activityIcon(kind: string): "undo" | "refresh" | "spark" | "check" {
  const k = kind.toLowerCase();
  if (k.includes("undo")) return "undo";
  if (k.includes("scan")) return "refresh";
  if (k.includes("analy")) return "spark";
  return "check";
}

const collator = new Intl.Collator();

// Files that may be versions of the same document: same stored project and type as the shown analysis.
export function versionGroup(files: readonly FileRecord[], shown: FileAnalysis | null): FileRecord[] {
  if (!shown) return [];
  return files
    .filter(
      (f) =>
        f.analysis &&
        f.status !== "missing" &&
        f.analysis.detectedProject === shown.detectedProject &&
        f.analysis.documentType === shown.documentType,
    )
    .sort((a, b) => collator.compare(a.modifiedAt ?? "", b.modifiedAt ?? "") || collator.compare(a.name, b.name));
}

export function confidencePercent(confidence: number): number {
  return Math.min(100, Math.max(0, confidence * 100));
}
