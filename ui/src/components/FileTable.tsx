import { memo, useCallback, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import type { FileRecord } from "../api/types";
import { formatSize, relativePath } from "../lib/format";
import { extensionClass, statusBadge, typeLabel } from "../lib/view";
import { openFile, selectAllAnalyzed, toggleSelection, useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { isTabKey, tabStops } from "./focus";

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
  const [range, showRow] = useVisibleRange(windowed, rows.length, bodyEl, scrollRef);
  // The row the keyboard is on, and a row to be focused once it has been drawn.
  const focusId = useRef<string | null>(null);
  const [pending, setPending] = useState<number | null>(null);
  const pointing = useRef(false);

  const start = windowed ? range.start : 0;
  const end = windowed ? range.end : rows.length;
  const style = windowed
    ? { paddingTop: start * ROW_HEIGHT, paddingBottom: (rows.length - end) * ROW_HEIGHT }
    : undefined;

  const rowAt = (index: number) => bodyEl?.querySelector<HTMLElement>(`.file-row[data-index="${index}"]`) ?? null;

  useLayoutEffect(() => {
    if (pending !== null) {
      const row = rowAt(pending);
      if (row) {
        setPending(null);
        row.focus();
      }
      return;
    }
    // The row that had the focus has been scrolled out of the drawn slice: its nearest drawn
    // neighbour takes the focus, so that it does not fall to the page's body.
    if (focusId.current === null || !windowed || document.activeElement !== document.body) return;
    const index = rows.findIndex((f) => f.id === focusId.current);
    if (index >= 0 && (index < start || index >= end)) rowAt(index < start ? start : end - 1)?.focus({ preventScroll: true });
  });

  // The arrows and Home/End go to a row of the whole list (drawing it first when the list is
  // windowed), which opens in the inspector; Space ticks the focused row and Enter opens it. The
  // table is one Tab stop: Tab leaves it for the next part of the page. Keys meant for a row's
  // checkbox stay with it.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const row = event.target as HTMLElement;
    if (!row.classList.contains("file-row")) return;
    const index = Number(row.dataset.index);
    const file = rows[index];
    if (!file) return;
    const go = (to: number) => {
      event.preventDefault();
      const target = Math.max(0, Math.min(rows.length - 1, to));
      openFile(rows[target].id);
      const drawn = rowAt(target);
      if (drawn) drawn.focus();
      else {
        showRow(target);
        setPending(target);
      }
    };
    if (isTabKey(event)) {
      event.preventDefault();
      leaveTable(event.currentTarget, event.shiftKey);
    } else if (event.key === "Enter") {
      event.preventDefault();
      openFile(file.id);
    } else if (event.key === " ") {
      event.preventDefault();
      if (file.status !== "missing") toggleSelection(file.id);
    } else if (event.key === "ArrowDown") go(index + 1);
    else if (event.key === "ArrowUp") go(index - 1);
    else if (event.key === "Home") go(0);
    else if (event.key === "End") go(rows.length - 1);
  };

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
      <div
        className="file-table-body"
        ref={setBodyEl}
        style={style}
        onKeyDown={onKeyDown}
        onPointerDown={() => {
          pointing.current = true;
        }}
        onFocus={(e) => {
          const index = (e.target as HTMLElement).dataset.index;
          const fromOutside = !(e.relatedTarget instanceof Node && e.currentTarget.contains(e.relatedTarget));
          const byKey = !pointing.current;
          pointing.current = false;
          if (index === undefined) return;
          focusId.current = rows[Number(index)]?.id ?? null;
          // Tab and Shift+Tab come back to the open file's row, wherever they enter the table.
          const open = byKey && fromOutside ? e.currentTarget.querySelector<HTMLElement>(".file-row.focused") : null;
          if (open && open !== e.target) open.focus();
        }}
      >
        {rows.slice(start, end).map((file, i) => (
          <FileRow
            key={file.id}
            file={file}
            index={start + i}
            rootPath={rootPath}
            checked={selected.has(file.id)}
            focused={file.id === activeFileId}
          />
        ))}
      </div>
    </div>
  );
}

// Tab from a row goes to the first control after the table, Shift+Tab to the last one before it.
function leaveTable(body: HTMLElement, back: boolean): void {
  const stops = tabStops(document);
  const after = (e: HTMLElement) => (body.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const target = back
    ? stops.filter((e) => !body.contains(e) && !after(e)).pop()
    : stops.find((e) => !body.contains(e) && after(e));
  target?.focus();
}

interface RowProps {
  file: FileRecord;
  index: number;
  rootPath: string | null;
  checked: boolean;
  focused: boolean;
}

const FileRow = memo(function FileRow({ file, index, rootPath, checked, focused }: RowProps) {
  const analysis = file.analysis;
  const badge = statusBadge(file);
  return (
    <div
      className={focused ? "file-row focused" : "file-row"}
      tabIndex={0}
      data-index={index}
      onClick={() => openFile(file.id)}
    >
      <div className="file-cell original">
        <input
          type="checkbox"
          checked={checked}
          // Any file still on disk can be ticked, so that it can be analysed; previews need an analysis.
          disabled={file.status === "missing"}
          aria-label={`选择 ${file.name}`}
          // The row is the Tab stop; Space on it ticks this box.
          tabIndex={-1}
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

// The slice of rows that lies in the scrolling column's viewport, with some rows either side.
// `showRow` draws the slice around one row at once, before the view has scrolled to it.
function useVisibleRange(
  enabled: boolean,
  count: number,
  body: HTMLElement | null,
  scrollRef: RefObject<HTMLElement | null>,
): [{ start: number; end: number }, (index: number) => void] {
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

  const showRow = useCallback(
    (index: number) =>
      setRange({ start: Math.max(0, index - OVERSCAN), end: Math.min(count, index + 1 + OVERSCAN) }),
    [count],
  );
  return [range, showRow];
}
