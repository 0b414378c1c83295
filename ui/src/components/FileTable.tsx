import { memo, useLayoutEffect, useMemo, useState, type KeyboardEvent, type RefObject } from "react";
import type { FileRecord } from "../api/types";
import { formatSize, relativePath } from "../lib/format";
import { extensionClass, statusBadge, typeLabel } from "../lib/view";
import { openFile, selectAllAnalyzed, toggleSelection, useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";

// Rows have a fixed height so that long lists render only the rows in view.
const ROW_HEIGHT = 61;
// Lists up to this size are rendered whole; longer ones only around the visible part.
const FULL_RENDER_LIMIT = 100;
const OVERSCAN = 12;

interface Props {
  rows: FileRecord[];
  rootPath: string | null;
  analyzedIds: string[];
  selectedIds: string[];
  scrollRef: RefObject<HTMLElement | null>;
}

export function FileTable({ rows, rootPath, analyzedIds, selectedIds, scrollRef }: Props) {
  const activeFileId = useAppStore((s) => s.activeFileId);
  const selected = useMemo(() => new Set(selectedIds), [selectedIds]);
  const allAnalyzedSelected = analyzedIds.length > 0 && analyzedIds.every((id) => selected.has(id));
  const windowed = rows.length > FULL_RENDER_LIMIT;
  const [bodyEl, setBodyEl] = useState<HTMLDivElement | null>(null);
  const range = useVisibleRange(windowed, rows.length, bodyEl, scrollRef);

  const start = windowed ? range.start : 0;
  const end = windowed ? range.end : rows.length;
  const style = windowed
    ? { paddingTop: start * ROW_HEIGHT, paddingBottom: (rows.length - end) * ROW_HEIGHT }
    : undefined;

  return (
    <div className="file-table">
      <div className="file-table-head">
        <label className="check-head">
          <input
            type="checkbox"
            checked={allAnalyzedSelected}
            disabled={analyzedIds.length === 0}
            onChange={selectAllAnalyzed}
          />
          文件
        </label>
        <span>建议名称</span>
        <span>类型 / 版本</span>
        <span>状态</span>
      </div>
      <div className="file-table-body" ref={setBodyEl} style={style}>
        {rows.slice(start, end).map((file) => (
          <FileRow
            key={file.id}
            file={file}
            rootPath={rootPath}
            checked={selected.has(file.id)}
            focused={file.id === activeFileId}
          />
        ))}
      </div>
    </div>
  );
}

interface RowProps {
  file: FileRecord;
  rootPath: string | null;
  checked: boolean;
  focused: boolean;
}

const FileRow = memo(function FileRow({ file, rootPath, checked, focused }: RowProps) {
  const analysis = file.analysis;
  const badge = statusBadge(file);
  return (
    <div
      className={focused ? "file-row focused" : "file-row"}
      tabIndex={0}
      onClick={() => openFile(file.id)}
      onKeyDown={(e) => onRowKey(e, file.id)}
    >
      <div className="file-cell original">
        <input
          type="checkbox"
          checked={checked}
          // Any file still on disk can be ticked, so that it can be analysed; previews need an analysis.
          disabled={file.status === "missing"}
          aria-label={`选择 ${file.name}`}
          onClick={(e) => e.stopPropagation()}
          onChange={() => toggleSelection(file.id)}
        />
        <span className={`file-type-icon ${extensionClass(file)}`}>
          <AppIcon name="file" size={18} />
        </span>
        <div className="file-name-block">
          <strong title={file.name}>{file.name}</strong>
          <span title={file.path}>{relativePath(file.path, rootPath)}</span>
        </div>
      </div>
      <div className="file-cell suggestion">
        <AppIcon name="arrow-right" size={15} />
        {analysis ? (
          <span title={analysis.suggestedName}>{analysis.suggestedName}</span>
        ) : (
          <span className="placeholder" title="">
            等待分析
          </span>
        )}
      </div>
      <div className="file-cell meta">
        <strong>{analysis ? analysis.documentType : typeLabel(file)}</strong>
        <span>{analysis ? analysis.version : formatSize(file.size)}</span>
      </div>
      <div className="file-cell status">
        <span className={`status-badge ${badge.tone}`}>
          <span className="status-dot" />
          {badge.label}
        </span>
        {file.duplicateOf && (
          <span className="duplicate-dot" title="发现完全相同文件">
            重复
          </span>
        )}
      </div>
    </div>
  );
});

// Enter or Space on a focused row opens it as a click does; the arrow keys move the focus to the
// row above or below. Keys meant for the row's checkbox stay with it.
function onRowKey(event: KeyboardEvent<HTMLDivElement>, fileId: string): void {
  if (event.target !== event.currentTarget) return;
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    openFile(fileId);
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    const next = event.key === "ArrowDown" ? event.currentTarget.nextElementSibling : event.currentTarget.previousElementSibling;
    if (next instanceof HTMLElement) {
      event.preventDefault();
      next.focus();
    }
  }
}

// The slice of rows that lies in the scrolling column's viewport, with some rows either side.
function useVisibleRange(
  enabled: boolean,
  count: number,
  body: HTMLElement | null,
  scrollRef: RefObject<HTMLElement | null>,
): { start: number; end: number } {
  const [range, setRange] = useState(() => ({
    start: 0,
    end: Math.min(count, Math.ceil(window.innerHeight / ROW_HEIGHT) + OVERSCAN),
  }));

  useLayoutEffect(() => {
    const container = scrollRef.current;
    if (!enabled || !body || !container) return;
    const update = () => {
      const viewTop = container.getBoundingClientRect().top;
      const bodyTop = body.getBoundingClientRect().top - viewTop;
      const height = container.clientHeight || window.innerHeight;
      const first = Math.floor(-bodyTop / ROW_HEIGHT) - OVERSCAN;
      const last = Math.ceil((height - bodyTop) / ROW_HEIGHT) + OVERSCAN;
      const start = Math.max(0, Math.min(count, first));
      const end = Math.max(start, Math.min(count, last));
      // A slice that already covers the view, without too many extra rows, is kept as it is.
      setRange((r) =>
        r.start <= start && r.end >= end && r.end - r.start <= end - start + 2 * OVERSCAN ? r : { start, end },
      );
    };
    update();
    container.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    return () => {
      container.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
    };
  }, [enabled, count, body, scrollRef]);

  return range;
}
