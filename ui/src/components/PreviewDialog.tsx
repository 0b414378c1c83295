import { useRef, type KeyboardEvent } from "react";
import { previewSummary, relativePath } from "../lib/format";
import { operationLabel, operationTone } from "../lib/view";
import { activeWorkspace, closePreview, executePreview, pageBusy, useAppStore } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { useDialogFocus } from "./useDialogFocus";
import "../styles/dialogs.css";
import "../styles/preview.css";

// Where the focus goes when the button that asked for the preview cannot take it back, as after
// an execution: the banner with the result, the bottom bar, else the sidebar's add button.
const LANDING = [".message-banner", ".bottom-controls", ".add-workspace"];

export function PreviewDialog() {
  const busy = useAppStore(pageBusy);
  const preview = useAppStore((s) => s.preview);
  const executing = useAppStore((s) => s.busy === "execute");
  const rootPath = useAppStore((s) => activeWorkspace(s)?.rootPath ?? null);
  const dialogRef = useRef<HTMLDivElement>(null);
  // Escape goes back as "返回修改" does, which is locked while the execution runs.
  useDialogFocus(
    dialogRef,
    () => {
      if (useAppStore.getState().busy !== "execute") closePreview();
    },
    LANDING,
  );
  if (!preview) return null;
  const counts = previewSummary(preview);
  const canExecute = counts.operations > 0 && counts.conflicts === 0 && !busy;

  return (
    <div className="modal-overlay preview-overlay">
      <div
        className="preview-modal"
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="preview-title"
        // Said when the dialog opens: what it will do, and the counts of its dry run.
        aria-describedby="preview-summary preview-stats"
      >
        <div className="modal-head">
          <div>
            <div className="eyebrow">DRY RUN PREVIEW</div>
            <h2 id="preview-title">整理预览</h2>
            <p id="preview-summary">{`即将执行 ${counts.operations} 项操作。请核对每个目标路径。`}</p>
          </div>
          <button type="button" className="icon-button" aria-label="关闭预览" disabled={executing} onClick={closePreview}>
            <AppIcon name="close" size={18} />
          </button>
        </div>
        {/* Blocks, not spans, which this engine leaves out of the accessible tree in a flex box;
            the commas between them are only spoken, so that the counts read as one sentence. */}
        <div className="preview-stats" id="preview-stats">
          <div>
            <strong>{preview.renameCount}</strong> 重命名
          </div>
          <div className="spoken-only">，</div>
          <div>
            <strong>{preview.moveCount}</strong> 移动
          </div>
          <div className="spoken-only">，</div>
          <div>
            <strong>{preview.skipCount}</strong> 跳过
          </div>
          <div className="spoken-only">，</div>
          <div className={preview.conflictCount > 0 ? "danger" : undefined}>
            <strong>{preview.conflictCount}</strong> 冲突
          </div>
        </div>
        {preview.conflictCount !== 0 && (
          <div className="preview-warning">
            <AppIcon name="alert" size={17} />
            存在文件名或路径冲突。请返回文件详情修改建议，再重新预览。
          </div>
        )}
        <div className="preview-items" role="list" aria-label="预览项目" tabIndex={0} onKeyDown={scrollByKey}>
          {preview.items.map((item, index) => (
            <div className="preview-item" role="listitem" key={`${item.fileId}-${index}`}>
              <span className={`operation-tag ${operationTone(item.kind)}`}>{operationLabel(item.kind)}</span>
              <div className="preview-paths">
                <strong title={item.oldPath}>{relativePath(item.oldPath, rootPath)}</strong>
                <div>
                  <AppIcon name="arrow-right" size={15} />
                  <span title={item.newPath}>{relativePath(item.newPath, rootPath)}</span>
                </div>
                {item.message && <small>{item.message}</small>}
              </div>
            </div>
          ))}
        </div>
        <div className="preview-footer">
          <div className="preview-safety">
            <AppIcon name="shield" size={17} />
            执行前会再次检查每个源文件和目标路径；已存在的文件绝不会被覆盖。
          </div>
          <div>
            <button type="button" className="secondary-button" disabled={executing} onClick={closePreview}>
              返回修改
            </button>
            <button type="button" className="primary-button" disabled={!canExecute} onClick={() => void executePreview()}>
              {executing ? "正在执行…" : `应用 ${counts.operations} 项更改`}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

// The item list scrolls from the keyboard by a line, by a page less a line, or to either end.
const LINE = 40;

function scrollByKey(event: KeyboardEvent<HTMLDivElement>): void {
  const list = event.currentTarget;
  const page = Math.max(LINE, list.clientHeight - LINE);
  const steps: Record<string, number> = {
    ArrowDown: LINE,
    ArrowUp: -LINE,
    PageDown: page,
    PageUp: -page,
    End: list.scrollHeight,
    Home: -list.scrollHeight,
  };
  const step = steps[event.key];
  if (step === undefined || event.target !== list) return;
  event.preventDefault();
  list.scrollTop += step;
}
