// The records in the JSON forms the native commands answer with.

export interface Workspace {
  id: string;
  name: string;
  rootPath: string | null;
  namingTemplate: string;
  createdAt: string;
  isDemo: boolean;
}

export interface FileAnalysis {
  fileId: string;
  originalName: string;
  extension: string;
  detectedProject: string;
  documentType: string;
  title: string;
  version: string;
  authorOrOwner: string;
  detectedDate: string;
  suggestedName: string;
  suggestedFolder: string;
  confidence: number;
  reasoningSummary: string;
  provider: string;
}

export type FileStatus = "unanalysed" | "suggested" | "no_change" | "parse_failed" | "missing" | "organized";

export interface FileRecord {
  id: string;
  workspaceId: string;
  path: string;
  name: string;
  extension: string;
  size: number;
  createdAt: string | null;
  modifiedAt: string | null;
  sha256: string;
  duplicateOf: string | null;
  status: FileStatus | string;
  extractError: string | null;
  analysis: FileAnalysis | null;
}

const ANALYSIS_PATCH_KEYS = [
  "detectedProject",
  "documentType",
  "title",
  "version",
  "authorOrOwner",
  "detectedDate",
  "suggestedName",
  "suggestedFolder",
] as const;

export type AnalysisPatchKey = (typeof ANALYSIS_PATCH_KEYS)[number];
export type AnalysisPatch = Partial<Record<AnalysisPatchKey, string>>;

export interface Settings {
  aiProvider: string;
  apiEndpoint: string;
  apiKey: string;
  model: string;
  defaultNamingTemplate: string;
  suggestMoveFiles: boolean;
  scanSubdirectories: boolean;
  // An emptied number field is kept as the empty text, which the native side refuses.
  maxAiTextLength: number | "";
  theme: string;
}

export type PreviewItemKind = "RENAME" | "MOVE" | "RENAME_MOVE" | "NO_CHANGE" | "CONFLICT" | "UNDO";

export interface PreviewItem {
  fileId: string;
  oldPath: string;
  newPath: string;
  kind: PreviewItemKind | string;
  message?: string | null;
}

export interface Preview {
  previewId: string;
  workspaceId: string;
  items: PreviewItem[];
  renameCount: number;
  moveCount: number;
  skipCount: number;
  conflictCount: number;
  expiresAt: string;
}

export interface ScanResult {
  scanned: number;
  files: FileRecord[];
  warnings: string[];
}

export interface AnalyzeResult {
  analyzed: number;
  files: FileRecord[];
}

export interface TransactionResult {
  id: string;
  status: string;
  applied: number;
  undone: number;
  items: PreviewItem[];
  message: string;
}

export interface ActivityEntry {
  id: string;
  workspaceId: string | null;
  kind: string;
  message: string;
  createdAt: string;
}

export interface ProgressPayload {
  phase: string;
  current: number;
  total: number;
}
