import type { FileAnalysis, FileRecord, Preview, PreviewItem, Settings, Workspace } from "../api/types";

export function workspace(id: string, extra: Partial<Workspace> = {}): Workspace {
  return {
    id,
    name: `工作区 ${id}`,
    rootPath: `/data/${id}`,
    namingTemplate: "{project}_{type}_{version}",
    createdAt: "2026-01-01T00:00:00+00:00",
    isDemo: false,
    ...extra,
  };
}

export function analysis(fileId: string, extra: Partial<FileAnalysis> = {}): FileAnalysis {
  return {
    fileId,
    originalName: `${fileId}.docx`,
    extension: "docx",
    detectedProject: "无人机",
    documentType: "需求",
    title: "标题",
    version: "v1",
    authorOrOwner: "",
    detectedDate: "",
    suggestedName: `无人机_需求_${fileId}.docx`,
    suggestedFolder: "",
    confidence: 0.8,
    reasoningSummary: "关键词",
    provider: "heuristic",
    ...extra,
  };
}

export function file(id: string, extra: Partial<FileRecord> & { analysed?: boolean } = {}): FileRecord {
  const { analysed, ...rest } = extra;
  const record: FileRecord = {
    id,
    workspaceId: "A",
    path: `/data/A/${id}.docx`,
    name: `${id}.docx`,
    extension: "docx",
    size: 2048,
    createdAt: null,
    modifiedAt: "2026-02-03T04:05:06+00:00",
    sha256: "0".repeat(64),
    duplicateOf: null,
    status: analysed ? "suggested" : "unanalysed",
    extractError: null,
    analysis: analysed ? analysis(id) : null,
    ...rest,
  };
  return record;
}

export function files(count: number, extra: Partial<FileRecord> & { analysed?: boolean } = {}): FileRecord[] {
  return Array.from({ length: count }, (_, i) => file(`f${i}`, extra));
}

export function settings(extra: Partial<Settings> = {}): Settings {
  return {
    aiProvider: "heuristic",
    apiEndpoint: "https://api.example.invalid/v1/chat/completions",
    apiKey: "",
    model: "gpt-4o-mini",
    defaultNamingTemplate: "{project}_{type}_{version}",
    suggestMoveFiles: false,
    scanSubdirectories: true,
    maxAiTextLength: 2400,
    theme: "dark",
    ...extra,
  };
}

export function item(fileId: string, kind: string, extra: Partial<PreviewItem> = {}): PreviewItem {
  return { fileId, oldPath: `/data/A/${fileId}.docx`, newPath: `/data/A/new_${fileId}.docx`, kind, ...extra };
}

export function preview(items: PreviewItem[], extra: Partial<Preview> = {}): Preview {
  return {
    previewId: "p1",
    workspaceId: "A",
    items,
    renameCount: items.filter((i) => i.kind === "RENAME").length,
    moveCount: 0,
    skipCount: items.filter((i) => i.kind === "NO_CHANGE").length,
    conflictCount: items.filter((i) => i.kind === "CONFLICT").length,
    expiresAt: "2026-01-01T00:10:00+00:00",
    ...extra,
  };
}
