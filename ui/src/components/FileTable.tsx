import { memo, useCallback, useLayoutEffect, useMemo, useState, type KeyboardEvent, type RefObject } from "react";
import type { FileRecord } from "../api/types";
import { formatSize, relativePath } from "../lib/format";
import { extensionClass, statusBadge, typeLabel } from "../lib/view";
import { openFile, selectAllAnalyzed, toggleSelection, useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { isTabKey, revealIn, tabStops } from "./focus";
import { samePlace, useDrawnAnew, type HeldFocus } from "./useDrawnAnew";

// The id of the list's heading, which names the table.
export const FILE_LIST_TITLE = "file-list-title";
// The id of the table's size, which describes it.
const FILE_LIST_SIZE = "file-list-size";

// Rows have a fixed height so that long lists render only the rows in view.
const ROW_HEIGHT = 61;
// Lists up to this size are rendered whole; longer ones only around the visible part.
const FULL_RENDER_LIMIT = 100;
const OVERSCAN = 12;
// The heads of the columns after the first, whose head holds the select-all box.
const COLUMN_HEADS = ["建议名称", "类型 / 版本", "状态"];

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
  // The row the keyboard was on last, and a row to be focused once it has been drawn.
  const [keyId, setKeyId] = useState<string | null>(null);
  const [pending, setPending] = useState<number | null>(null);
  const size = `${rows.length} 个文件`;
  const grid = useDrawnAnew<HTMLDivElement>(size, toTabStop);

  // The table's one Tab stop: the row the keyboard was on, else the open file's, else the first.
  const stop = useMemo(() => {
    for (const id of [keyId, activeFileId]) {
      const index = id === null ? -1 : rows.findIndex((f) => f.id === id);
      if (index >= 0) return index;
    }
    return 0;
  }, [rows, keyId, activeFileId]);

  const start = windowed ? range.start : 0;
  const end = windowed ? range.end : rows.length;
  const style = windowed
    ? { paddingTop: start * ROW_HEIGHT, paddingBottom: (rows.length - end) * ROW_HEIGHT }
    : undefined;
  // The Tab stop stays drawn, in its own place, while the view is scrolled away from it: the table
  // keeps its stop, and a focus on it does not fall to the page.
  const kept = windowed && (stop < start || stop >= end) ? stop : null;

  const rowAt = (index: number) => bodyEl?.querySelector<HTMLElement>(`.file-row[data-index="${index}"]`) ?? null;
  const focusRow = (row: HTMLElement) => {
    row.focus({ preventScroll: true });
    revealIn(scrollRef.current, row);
  };

  useLayoutEffect(() => {
    if (pending === null) return;
    const row = rowAt(pending);
    if (row) {
      setPending(null);
      focusRow(row);
    }
  });

  // The arrows, PageDown and PageUp (by the rows the view holds) and Home/End go to a row of the
  // whole list (drawing it first when the list is windowed), which opens in the inspector; Space
  // ticks the focused row and Enter opens it. The table is one Tab stop: Tab leaves it, also from a
  // row's checkbox, for the next part of the page. Other keys meant for a checkbox stay with it.
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const target = event.target as HTMLElement;
    if (isTabKey(event)) {
      event.preventDefault();
      leaveTable(event.currentTarget, event.shiftKey);
      return;
    }
    if (!target.classList.contains("file-row")) return;
    const index = Number(target.dataset.index);
    const file = rows[index];
    if (!file) return;
    const go = (to: number) => {
      event.preventDefault();
      const next = Math.max(0, Math.min(rows.length - 1, to));
      openFile(rows[next].id);
      const drawn = rowAt(next);
      if (drawn) focusRow(drawn);
      else {
        showRow(next);
        setPending(next);
      }
    };
    const page = rowsInView(scrollRef.current);
    if (event.key === "Enter") {
      event.preventDefault();
      openFile(file.id);
    } else if (event.key === " ") {
      event.preventDefault();
      if (file.status !== "missing") toggleSelection(file.id);
    } else if (event.key === "ArrowDown") go(index + 1);
    else if (event.key === "ArrowUp") go(index - 1);
    else if (event.key === "PageDown") go(index + page);
    else if (event.key === "PageUp") go(index - page);
    else if (event.key === "Home") go(0);
    else if (event.key === "End") go(rows.length - 1);
  };

  const drawn = rows.slice(start, end).map((file, i) => drawRow(file, start + i));
  if (kept !== null) {
    const row = drawRow(rows[kept], kept, kept * ROW_HEIGHT);
    if (kept < start) drawn.unshift(row);
    else drawn.push(row);
  }

  function drawRow(file: FileRecord, index: number, top?: number) {
    return (
      <FileRow
        key={file.id}
        file={file}
        index={index}
        rootPath={rootPath}
        checked={selected.has(file.id)}
        open={file.id === activeFileId}
        tabStop={index === stop}
        top={top}
      />
    );
  }

  // Assistive tools read the table as a grid of several selections: the head row first, each
  // file a row that is selected while it is ticked and current while it is open, with its own
  // place in the whole list, though only some are drawn. Its description tells the size of the
  // whole list, which this engine's table interface does not (it counts the rows drawn); the
  // table is drawn anew when the size changes.
  return (
    <div
      key={grid.key}
      ref={grid.ref}
      className="file-table"
      role="grid"
      aria-labelledby={FILE_LIST_TITLE}
      aria-describedby={FILE_LIST_SIZE}
      aria-multiselectable="true"
      aria-rowcount={rows.length + 1}
    >
      <span id={FILE_LIST_SIZE} hidden>
        {size}
      </span>
      <div className="file-table-head" role="row" aria-rowindex={1}>
        {/* The column is named by its text alone, not by the box in it. */}
        <div className="check-head" role="columnheader" aria-labelledby="file-column-label">
          <input
            type="checkbox"
            id="select-all-files"
            aria-label="选择全部文件"
            checked={allAnalyzedSelected}
            disabled={analyzedIds.length === 0}
            onChange={selectAllAnalyzed}
          />
          <label id="file-column-label" htmlFor="select-all-files">
            文件
          </label>
        </div>
        {/* Named outright: this engine names no column header from its text. */}
        {COLUMN_HEADS.map((head) => (
          <div role="columnheader" aria-label={head} key={head}>
            {head}
          </div>
        ))}
      </div>
      <div
        className="file-table-body"
        role="rowgroup"
        ref={setBodyEl}
        style={style}
        onKeyDown={onKeyDown}
        onFocus={(e) => {
          const index = (e.target as HTMLElement).dataset.index;
          const file = index === undefined ? undefined : rows[Number(index)];
          if (file) setKeyId(file.id);
        }}
      >
        {drawn}
      </div>
    </div>
  );
}

// A focus on a row of a table drawn anew goes to its Tab stop, since the rows have moved; any
// other to the same place.
function toTabStop(table: HTMLDivElement, held: HeldFocus): void {
  const stop = held.focused.closest(".file-row") ? table.querySelector<HTMLElement>(".file-row[tabindex='0']") : null;
  if (stop) stop.focus({ preventScroll: true });
  else samePlace(table, held);
}

// How many rows PageDown and PageUp move: those the scrolling column shows, less one kept in view.
function rowsInView(container: HTMLElement | null): number {
  const height = container?.clientHeight || window.innerHeight;
  return Math.max(1, Math.floor(height / ROW_HEIGHT) - 1);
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
  open: boolean;
  tabStop: boolean;
  // Where the row is drawn when it stands outside the drawn slice.
  top?: number;
}

const FileRow = memo(function FileRow({ file, index, rootPath, checked, open, tabStop, top }: RowProps) {
  const analysis = file.analysis;
  const badge = statusBadge(file);
  const suggestion = analysis ? analysis.suggestedName : "等待分析";
  const kind = analysis ? analysis.documentType : typeLabel(file);
  const detail = analysis ? analysis.version : formatSize(file.size);
  const shownPath = relativePath(file.path, rootPath);
  // Read as one line, its parts apart: name, its path in the folder where that tells it from a
  // namesake, suggestion, type and version, status.
  const name = [
    file.name,
    shownPath === file.name ? "" : shownPath,
    suggestion,
    `${kind} ${detail}`.trim(),
    badge.label,
    file.duplicateOf ? "重复" : "",
  ]
    .filter((part) => part !== "")
    .join("，");
  // Drawn anew when its name changes, the focus going over to the new row.
  const anew = useDrawnAnew<HTMLDivElement>(name);
  return (
    <div
      key={anew.key}
      ref={anew.ref}
      className={open ? "file-row focused" : "file-row"}
      role="row"
      aria-rowindex={index + 2}
      // Selected is ticked, as the page's 选择 means; the open file is the current one.
      aria-selected={checked}
      aria-current={open ? "true" : undefined}
      aria-label={name}
      tabIndex={tabStop ? 0 : -1}
      data-index={index}
      style={top === undefined ? undefined : { position: "absolute", top, left: 0, right: 0 }}
      onClick={() => openFile(file.id)}
    >
      <div className="file-cell original" role="gridcell">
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
          <span title={file.path}>{shownPath}</span>
        </div>
      </div>
      <div className="file-cell suggestion" role="gridcell">
        <AppIcon name="arrow-right" size={15} />
        {analysis ? (
          <span title={analysis.suggestedName}>{analysis.suggestedName}</span>
        ) : (
          <span className="placeholder" title="">
            等待分析
          </span>
        )}
      </div>
      <div className="file-cell meta" role="gridcell">
        <strong>{kind}</strong>
        <span>{detail}</span>
      </div>
      <div className="file-cell status" role="gridcell">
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
// `showRow` draws the slice around one row at once, before the view has scrolled to it: a view's
// worth of rows either side, so that the view is filled wherever the row comes to stand in it.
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
    (index: number) => {
      const span = OVERSCAN + rowsInView(scrollRef.current);
      setRange({ start: Math.max(0, index - span), end: Math.min(count, index + 1 + span) });
    },
    [count, scrollRef],
  );
  return [range, showRow];
}
