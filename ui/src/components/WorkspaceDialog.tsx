import { useRef, type FormEvent } from "react";
import { commandClient } from "../api/client";
import { createWorkspace, setError } from "../store/appStore";
import { AppIcon } from "./AppIcon";
import { useDialogFocus } from "./useDialogFocus";
import "../styles/dialogs.css";

// Where the focus goes once the dialog has made a workspace, or when its opener is gone: the new
// workspace's first action (its scan, else its folder), its entry in the sidebar, else the
// sidebar's add button, which is always there.
const LANDING = [".action-row-left", ".folder-card", ".workspace-item.active", ".add-workspace"];

interface Props {
  name: string;
  setName(name: string): void;
  folder: string | null;
  setFolder(folder: string | null): void;
  pageBusy: boolean;
  onClose(): void;
  onCreated(): void;
}

export function WorkspaceDialog({ name, setName, folder, setFolder, pageBusy, onClose, onCreated }: Props) {
  const blank = name.trim() === "";
  const dialogRef = useRef<HTMLDivElement>(null);
  // Escape closes the dialog as "取消" does, keeping what was typed.
  const landAfter = useDialogFocus(dialogRef, onClose, LANDING);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (blank || pageBusy) return;
    if (await createWorkspace(name, folder)) {
      landAfter();
      onCreated();
    }
  };

  const browse = async () => {
    try {
      setFolder(await commandClient.chooseDirectory());
    } catch (err) {
      setError(err);
    }
  };

  return (
    <div
      className="modal-overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="workspace-modal" ref={dialogRef} role="dialog" aria-modal="true" aria-labelledby="workspace-title">
        <div className="modal-head">
          <div>
            <div className="eyebrow">NEW WORKSPACE</div>
            <h2 id="workspace-title">新建工作区</h2>
          </div>
          <button type="button" className="icon-button" aria-label="关闭" onClick={onClose}>
            <AppIcon name="close" size={18} />
          </button>
        </div>
        <p>为一个项目或课程创建独立的命名与文件整理空间。</p>
        <form onSubmit={submit}>
          <label className="field">
            <span>工作区名称</span>
            <input
              type="text"
              value={name}
              autoFocus
              maxLength={80}
              placeholder="例如：无人机项目"
              onChange={(e) => setName(e.target.value)}
            />
          </label>
          <div className="field">
            <span>本地文件夹</span>
            <div className="folder-picker">
              <input type="text" readOnly value={folder ?? ""} title={folder ?? undefined} placeholder="可以稍后选择" />
              <button type="button" className="secondary-button" onClick={() => void browse()}>
                浏览…
              </button>
            </div>
          </div>
          <div className="modal-footer">
            <button type="button" className="secondary-button" onClick={onClose}>
              取消
            </button>
            <button type="submit" className="primary-button" disabled={blank || pageBusy}>
              创建工作区
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
