import { beforeEach, describe, expect, it } from "vitest";
import * as store from "./appStore";
import { MESSAGES, initialAppState, useAppStore } from "./appStore";
import { FakeBridge, flush, installFakeBridge } from "../test/fakeBridge";
import { file, files, item, preview, settings, workspace } from "../test/records";
import type { FileRecord } from "../api/types";

let bridge: FakeBridge;
const state = () => useAppStore.getState();

beforeEach(() => {
  bridge = installFakeBridge();
  useAppStore.setState(initialAppState(), true);
  document.documentElement.removeAttribute("data-theme");
});

// Puts the store into an active workspace A with the given files, without calls.
function activeA(list: FileRecord[] = files(3, { analysed: true }), extra = {}) {
  useAppStore.setState({ workspaces: [workspace("A"), workspace("B")], activeWorkspaceId: "A", files: list, ...extra });
}

describe("initialize", () => {
  it("listens first, then asks for workspaces and settings together, then selects the first", async () => {
    bridge.holdListens();
    const run = store.initialize();
    expect(state().busy).toBe("init");
    await flush();
    expect(bridge.log).toEqual(["listen:quorvane-progress"]);
    bridge.releaseListens();
    await flush();
    expect(bridge.pending().map((c) => c.cmd)).toEqual(["list_workspaces", "get_settings"]);
    bridge.next("get_settings").resolve(settings({ theme: "light" }));
    await flush();
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
    bridge.next("list_workspaces").resolve([workspace("N"), workspace("O")]);
    await flush();
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(state().activeWorkspaceId).toBe("N");
    expect(bridge.pending().map((c) => [c.cmd, c.args])).toEqual([
      ["list_files", { workspaceId: "N" }],
      ["list_activity", { workspaceId: "N" }],
    ]);
    expect(state().busy).toBe("init");
    bridge.next("list_activity").resolve([]);
    bridge.next("list_files").resolve([file("x")]);
    await run;
    expect(state().files.map((f) => f.id)).toEqual(["x"]);
    expect(state().busy).toBeNull();

    bridge.emit("quorvane-progress", { phase: "extract", current: 2, total: 5 });
    expect(state().progress).toEqual({ phase: "extract", current: 2, total: 5 });
  });

  it("applies the system theme for an empty theme and selects nothing for an empty list", async () => {
    bridge.respond("list_workspaces", () => []).respond("get_settings", () => settings({ theme: "" }));
    await store.initialize();
    expect(document.documentElement.getAttribute("data-theme")).toBe("system");
    expect(bridge.log).not.toContain("list_files");
  });

  it("leaves the page empty with the error when a start-up call fails", async () => {
    bridge.respond("list_workspaces", () => [workspace("A")]).respond("get_settings", () => {
      throw "无法读取设置：坏了";
    });
    await store.initialize();
    expect(state()).toMatchObject({ workspaces: [], settings: null, busy: null, error: "无法读取设置：坏了" });
    expect(document.documentElement.hasAttribute("data-theme")).toBe(false);
  });

  it("shows the fixed message outside the desktop shell", async () => {
    window.__QUORVANE_IPC__ = undefined;
    await store.initialize();
    expect(state().error).toMatch(/^桌面后端不可用。/);
    expect(state().busy).toBeNull();
  });
});

describe("staleness", () => {
  it("lets the latest selection win after A, B, A", async () => {
    useAppStore.setState({ workspaces: [workspace("A"), workspace("B")] });
    const first = store.selectWorkspace("A");
    const second = store.selectWorkspace("B");
    const third = store.selectWorkspace("A");
    const [filesA1, filesB, filesA2] = bridge.pending("list_files");
    const [actA1, actB, actA2] = bridge.pending("list_activity");
    filesA2.resolve([file("new")]);
    actA2.resolve([{ id: "e", workspaceId: "A", kind: "scan", message: "m", createdAt: "" }]);
    await third;
    filesB.resolve([file("b")]);
    actB.resolve([]);
    filesA1.reject("旧的失败");
    actA1.resolve([]);
    await Promise.all([first, second]);
    expect(state().files.map((f) => f.id)).toEqual(["new"]);
    expect(state().activity).toHaveLength(1);
    expect(state().error).toBeNull();
    expect(state().workspaceRequestId).toBe(3);
  });

  // A list that fails to load must not leave the previous workspace's content standing for B.
  it.each<[string, "files" | "activity", "files" | "activity"]>([
    ["list_files", "files", "activity"],
    ["list_activity", "activity", "files"],
  ])("keeps the previous lists until the answers arrive, and empties one whose %s fails", async (failing, emptied, loaded) => {
    activeA(files(2, { analysed: true }), {
      selectedIds: ["f0"],
      activeFileId: "f0",
      drafts: new Map([["f0", { title: "x" }]]),
      preview: preview([]),
      activity: [{ id: "a1", workspaceId: "A", kind: "scan", message: "A 的记录", createdAt: "" }],
    });
    const run = store.selectWorkspace("B");
    expect(state()).toMatchObject({ activeFileId: null, selectedIds: [], preview: null });
    expect(state().drafts.size).toBe(0);
    expect(state().files).toHaveLength(2);
    expect(state().activity).toHaveLength(1);
    const answers = { files: [file("b1", { workspaceId: "B" })], activity: [] };
    for (const cmd of ["list_files", "list_activity"]) {
      if (cmd === failing) bridge.next(cmd).reject("列表失败");
      else bridge.next(cmd).resolve(answers[loaded]);
    }
    await run;
    expect(state().error).toBe("列表失败");
    expect(state()[emptied]).toEqual([]);
    expect(state()[loaded]).toBe(answers[loaded]);
  });

  // Each action is started on A; the user then switches to B; the answers must change nothing.
  const boundActions: Array<[string, () => Promise<unknown>, string, unknown, object?]> = [
    ["setActiveFolder", () => store.setActiveFolder("/new"), "set_workspace_folder", workspace("A", { rootPath: "/new" })],
    ["scan", () => store.scan(), "scan_directory", { scanned: 1, files: [file("s")], warnings: [] }],
    ["analyze", () => store.analyze(), "analyze_files", { analyzed: 1, files: [file("s")] }],
    ["previewSelected", () => store.previewSelected(true), "preview_transaction", preview([item("f0", "RENAME")]), { selectedIds: ["f0"] }],
    ["executePreview", () => store.executePreview(), "execute_transaction", { message: "完成" }, { preview: preview([item("f0", "RENAME")]) }],
    ["undo", () => store.undo(), "undo_last_transaction", { message: "已撤销" }],
    ["loadActivity", () => store.loadActivity(), "list_activity", [{ id: "x" }]],
  ];

  describe.each(boundActions)("%s", (_name, run, cmd, answer, extra) => {
    it.each(["answer", "failure"] as const)("drops a late %s silently", async (outcome) => {
      activeA(files(2, { analysed: true }), extra ?? {});
      const pendingRun = run();
      await flush();
      const selection = store.selectWorkspace("B");
      const forB = (c: { args: unknown }) => (c.args as { workspaceId?: string }).workspaceId === "B";
      const bFiles = [file("b1")];
      bridge.pending("list_files").find(forB)!.resolve(bFiles);
      bridge.pending("list_activity").find(forB)!.resolve([]);
      await selection;
      const call = bridge.pending(cmd).find((c) => !forB(c));
      expect(call, `${cmd} is pending for A`).toBeDefined();
      if (outcome === "answer") call!.resolve(answer);
      else call!.reject("迟到的失败");
      await pendingRun;
      await flush();
      expect(state()).toMatchObject({ files: bFiles, activity: [], error: null, notice: null, preview: null, busy: null, progress: null });
      expect(bridge.pending()).toEqual([]);
    });
  });
});

describe("busy", () => {
  const actions: Array<[string, () => Promise<unknown>, string, string, unknown, object?]> = [
    ["createWorkspace", () => store.createWorkspace(" 新 ", null), "workspace", "create_workspace", workspace("C")],
    ["setActiveFolder", () => store.setActiveFolder("/p"), "workspace", "set_workspace_folder", workspace("A")],
    ["scan", () => store.scan(), "scan", "scan_directory", { scanned: 0, files: [], warnings: [] }],
    ["analyze", () => store.analyze(), "analyze", "analyze_files", { analyzed: 0, files: [] }],
    ["previewSelected", () => store.previewSelected(false), "preview", "preview_transaction", preview([]), { selectedIds: ["f0"] }],
    ["executePreview", () => store.executePreview(), "execute", "execute_transaction", { message: "ok" }, { preview: preview([]) }],
    ["undo", () => store.undo(), "undo", "undo_last_transaction", { message: "ok" }],
    ["saveSettings", () => store.saveSettings(settings()), "settings", "save_settings", settings()],
  ];

  describe.each(actions)("%s", (_name, run, busy, cmd, answer, extra) => {
    it.each(["answer", "failure"] as const)("sets %s busy and clears it after an answer or a failure", async (outcome) => {
      activeA(files(1, { analysed: true }), { error: "旧错误", ...(extra ?? {}) });
      bridge.respond("list_files", () => []).respond("list_activity", () => []);
      const pendingRun = run();
      await flush();
      expect(state().busy).toBe(busy);
      expect(state().error).toBeNull();
      if (outcome === "answer") bridge.next(cmd).resolve(answer);
      else bridge.next(cmd).reject("命令失败");
      await pendingRun;
      expect(state().busy).toBeNull();
      expect(state().progress).toBeNull();
      expect(state().error).toBe(outcome === "failure" ? "命令失败" : null);
    });
  });
});

describe("analyze limits", () => {
  const cases: Array<[string, FileRecord[], string[], number | null, string | null]> = [
    ["200 listed files are all sent", files(200), [], 200, null],
    ["201 listed files are refused", files(201), [], null, MESSAGES.tooManyToAnalyze],
    ["201 ticked files are sent", files(201), files(201).map((f) => f.id), 201, null],
    ["missing files are left out", [file("a"), file("m", { status: "missing" }), file("b")], [], 2, null],
    ["only missing files are refused", [file("m", { status: "missing" })], [], null, MESSAGES.nothingToAnalyze],
  ];

  it.each(cases)("%s", async (_name, list, ticked, sent, error) => {
    activeA(list, { selectedIds: ticked, notice: "旧提示" });
    bridge.respond("analyze_files", () => ({ analyzed: 1, files: list })).respond("list_activity", () => []);
    await store.analyze();
    const calls = bridge.callsOf("analyze_files");
    if (sent === null) {
      expect(calls).toHaveLength(0);
      expect(state().error).toBe(error);
      expect(state().busy).toBeNull();
    } else {
      expect(calls).toHaveLength(1);
      const args = calls[0].args as { workspaceId: string; fileIds: string[] };
      expect(args.workspaceId).toBe("A");
      expect(args.fileIds).toHaveLength(sent);
      if (ticked.length) expect(args.fileIds).toEqual(ticked);
      expect(state().notice).toBe(MESSAGES.analyzed(1));
    }
  });

  it("sends ticked unanalysed files and keeps selection, drafts and the active file", async () => {
    activeA([file("a"), file("b", { analysed: true })], {
      selectedIds: ["a"],
      activeFileId: "b",
      drafts: new Map([["b", { title: "t" }]]),
      preview: preview([]),
    });
    const run = store.analyze();
    expect(state().progress).toEqual({ phase: "analyze", current: 0, total: 1 });
    bridge.next("analyze_files").resolve({ analyzed: 1, files: [file("a", { analysed: true }), file("b", { analysed: true })] });
    bridge.respond("list_activity", () => []);
    await run;
    expect((bridge.callsOf("analyze_files")[0].args as { fileIds: string[] }).fileIds).toEqual(["a"]);
    expect(state()).toMatchObject({ selectedIds: ["a"], activeFileId: "b", preview: null });
    expect(state().drafts.get("b")).toEqual({ title: "t" });
  });
});

describe("scan and demo", () => {
  it("reports the count and the first warning, and resets the per-file state", async () => {
    activeA(files(2, { analysed: true }), { selectedIds: ["f0"], activeFileId: "f1", drafts: new Map([["f0", {}]]) });
    bridge.respond("list_activity", () => []);
    const run = store.scan();
    expect(state().progress).toEqual({ phase: "scan", current: 0, total: 0 });
    bridge.next("scan_directory").resolve({ scanned: 7, files: [file("z")], warnings: ["有 2 个文件无法读取", "另一条"] });
    await run;
    expect(state().notice).toBe("扫描完成，发现 7 个支持的文件。另有 2 条提醒：有 2 个文件无法读取");
    expect(state()).toMatchObject({ selectedIds: [], activeFileId: null, progress: null });
    expect(state().drafts.size).toBe(0);
    expect(bridge.callsOf("list_activity")).toHaveLength(1);
  });

  it("shows the demo notice after a successful scan", async () => {
    bridge
      .respond("create_demo_workspace", () => workspace("D", { isDemo: true }))
      .respond("list_files", () => [])
      .respond("list_activity", () => [])
      .respond("scan_directory", () => ({ scanned: 6, files: files(6), warnings: [] }));
    await expect(store.createDemoWorkspace()).resolves.toBe(true);
    expect(state().notice).toBe(MESSAGES.demoCreated);
    expect(state().activeWorkspaceId).toBe("D");
    expect(state().files).toHaveLength(6);
    expect(state().busy).toBeNull();
  });

  it("keeps the scan's error and no demo notice when the scan fails", async () => {
    bridge
      .respond("create_demo_workspace", () => workspace("D", { isDemo: true }))
      .respond("list_files", () => [])
      .respond("list_activity", () => [])
      .respond("scan_directory", () => {
        throw "扫描任务失败：中断";
      });
    await expect(store.createDemoWorkspace()).resolves.toBe(true);
    expect(state()).toMatchObject({ error: "扫描任务失败：中断", notice: null, busy: null });
    expect(state().workspaces.map((w) => w.id)).toEqual(["D"]);
  });

  it("reports a failed demo creation", async () => {
    bridge.respond("create_demo_workspace", () => {
      throw "无法创建演示工作区";
    });
    await expect(store.createDemoWorkspace()).resolves.toBe(false);
    expect(state()).toMatchObject({ error: "无法创建演示工作区", busy: null, workspaces: [] });
  });

  it("shows the cancel notice until the scan's own failure replaces it", async () => {
    activeA();
    bridge.respond("cancel_job", () => true);
    const run = store.scan();
    await store.cancelJob();
    expect(state().notice).toBe(MESSAGES.cancelSent);
    bridge.next("scan_directory").reject("扫描已取消，已发现 3 个文件。");
    await run;
    expect(state()).toMatchObject({ error: "扫描已取消，已发现 3 个文件。", notice: null });
  });
});

describe("workspaces", () => {
  beforeEach(() => {
    bridge.respond("list_files", () => []).respond("list_activity", () => []);
  });

  it("creates a workspace with a trimmed name and its folder, then selects it", async () => {
    useAppStore.setState({ workspaces: [workspace("A")] });
    bridge
      .respond("create_workspace", (a) => workspace("C", { name: (a as { name: string }).name, rootPath: null }))
      .respond("set_workspace_folder", () => workspace("C", { name: "新项目", rootPath: "/real/path" }));
    await expect(store.createWorkspace("  新项目 ", "/chosen")).resolves.toBe(true);
    expect(bridge.callsOf("create_workspace")[0].args).toEqual({ name: "新项目" });
    expect(bridge.callsOf("set_workspace_folder")[0].args).toEqual({ workspaceId: "C", rootPath: "/chosen" });
    expect(state().workspaces.map((w) => [w.id, w.rootPath])).toEqual([
      ["A", "/data/A"],
      ["C", "/real/path"],
    ]);
    expect(state()).toMatchObject({ activeWorkspaceId: "C", notice: "已创建工作区“新项目”。", busy: null });
  });

  it("keeps a workspace whose folder is refused, selected, with the refusal shown", async () => {
    bridge.respond("create_workspace", () => workspace("C", { rootPath: null })).respond("set_workspace_folder", () => {
      throw "所选路径不是文件夹。";
    });
    await expect(store.createWorkspace("C", "/file.txt")).resolves.toBe(true);
    expect(state()).toMatchObject({ activeWorkspaceId: "C", error: "所选路径不是文件夹。", notice: null, busy: null });
    expect(state().workspaces).toHaveLength(1);
  });

  it("reports a refused name with false", async () => {
    bridge.respond("create_workspace", () => {
      throw "工作区名称不能超过 80 个字符。";
    });
    await expect(store.createWorkspace("x", null)).resolves.toBe(false);
    expect(state()).toMatchObject({ error: "工作区名称不能超过 80 个字符。", workspaces: [], busy: null });
  });

  it("binds a folder and drops the file index state", async () => {
    activeA(files(2, { analysed: true }), { selectedIds: ["f0"], activeFileId: "f0", drafts: new Map([["f0", {}]]) });
    bridge.respond("set_workspace_folder", () => workspace("A", { rootPath: "/resolved" }));
    await store.setActiveFolder("/typed");
    expect(state()).toMatchObject({ files: [], selectedIds: [], activeFileId: null, notice: MESSAGES.folderBound });
    expect(state().workspaces[0].rootPath).toBe("/resolved");
    expect(state().drafts.size).toBe(0);
  });
});

describe("selection", () => {
  it("toggles in ticking order and lists selected files in list order", () => {
    activeA(files(3, { analysed: true }));
    store.toggleSelection("f2");
    store.toggleSelection("f0");
    expect(state().selectedIds).toEqual(["f2", "f0"]);
    expect(store.selectedFiles(state()).map((f) => f.id)).toEqual(["f0", "f2"]);
    expect(store.selectedFiles(state())).toBe(store.selectedFiles(state()));
    store.toggleSelection("f2");
    expect(state().selectedIds).toEqual(["f0"]);
  });

  it("selects all analysed files, then empties the selection", () => {
    activeA([file("a", { analysed: true }), file("u"), file("b", { analysed: true })], { selectedIds: ["a", "u"] });
    store.selectAllAnalyzed();
    expect(state().selectedIds).toEqual(["a", "b"]);
    store.toggleSelection("u");
    store.selectAllAnalyzed();
    expect(state().selectedIds).toEqual([]);
    activeA([file("u")], { selectedIds: ["u"] });
    store.selectAllAnalyzed();
    expect(state().selectedIds).toEqual([]);
  });
});

describe("drafts and preview", () => {
  it("merges draft fields and keeps each draft's place", () => {
    store.setDraft("b", { title: "1" });
    store.setDraft("a", { version: "v2" });
    store.setDraft("b", { title: "2", suggestedFolder: "" });
    expect([...state().drafts.entries()]).toEqual([
      ["b", { title: "2", suggestedFolder: "" }],
      ["a", { version: "v2" }],
    ]);
  });

  it("saves a draft without a call when there is none", async () => {
    activeA();
    await expect(store.saveDraft("f0")).resolves.toBe(true);
    store.setDraft("f1", {});
    await expect(store.saveDraft("f1")).resolves.toBe(true);
    expect(bridge.calls).toHaveLength(0);
  });

  it("keeps the draft when the answer belongs to another workspace or the save fails", async () => {
    activeA(files(2, { analysed: true }));
    store.setDraft("f0", { title: "新" });
    bridge.respond("update_analysis", () => file("f0", { workspaceId: "B", analysed: true }));
    await expect(store.saveDraft("f0")).resolves.toBe(false);
    expect(state().drafts.get("f0")).toEqual({ title: "新" });
    bridge.respond("update_analysis", () => {
      throw "建议目录无效";
    });
    await expect(store.saveDraft("f0")).resolves.toBe(false);
    expect(state().error).toBe("建议目录无效");
    expect(state().drafts.get("f0")).toEqual({ title: "新" });
  });

  it("keeps edits typed while a save is under way", async () => {
    activeA(files(1, { analysed: true }));
    store.setDraft("f0", { title: "一" });
    const run = store.saveDraft("f0");
    store.setDraft("f0", { version: "v9" });
    bridge.next("update_analysis").resolve(file("f0", { analysed: true, name: "saved.docx" }));
    await expect(run).resolves.toBe(true);
    expect(state().files[0].name).toBe("saved.docx");
    expect(state().drafts.get("f0")).toEqual({ title: "一", version: "v9" });
  });

  it("saves every draft in order before the preview and stops at the first failure", async () => {
    activeA(files(3, { analysed: true }), { selectedIds: ["f0"] });
    store.setDraft("f2", { title: "二" });
    store.setDraft("f1", { title: "一" });
    store.setDraft("f0", { title: "零" });
    const run = store.previewSelected(true);
    await flush();
    expect(bridge.pending().map((c) => [c.cmd, (c.args as { fileId: string }).fileId])).toEqual([["update_analysis", "f2"]]);
    bridge.next("update_analysis").resolve(file("f2", { analysed: true }));
    await flush();
    bridge.next("update_analysis").reject("建议文件名无效：f1");
    await run;
    expect(bridge.callsOf("update_analysis").map((c) => (c.args as { fileId: string }).fileId)).toEqual(["f2", "f1"]);
    expect(bridge.callsOf("preview_transaction")).toHaveLength(0);
    expect(state()).toMatchObject({ error: "建议文件名无效：f1", busy: null, preview: null });
    expect([...state().drafts.keys()]).toEqual(["f1", "f0"]);
  });

  it("requests the preview with the ticked ids and the move choice", async () => {
    activeA(files(2, { analysed: true }), { selectedIds: ["f1", "f0"] });
    store.setDraft("f1", { suggestedName: "x.docx" });
    bridge.respond("update_analysis", () => file("f1", { analysed: true }));
    const p = preview([item("f1", "RENAME")]);
    bridge.respond("preview_transaction", () => p);
    await store.previewSelected(false);
    expect(bridge.log).toEqual(["update_analysis", "preview_transaction"]);
    expect(bridge.callsOf("preview_transaction")[0].args).toEqual({ workspaceId: "A", fileIds: ["f1", "f0"], moveFiles: false });
    expect(state().preview).toBe(p);
    expect(state().drafts.size).toBe(0);
  });
});

describe("execute and undo", () => {
  it.each<[string, object]>([
    ["no workspace", { activeWorkspaceId: null, preview: preview([item("a", "RENAME")]) }],
    ["no preview", { preview: null }],
    ["a conflict", { preview: preview([item("a", "RENAME"), item("b", "CONFLICT")], { conflictCount: 1 }) }],
  ])("does nothing with %s", async (_name, extra) => {
    activeA(files(1), extra);
    await store.executePreview();
    expect(bridge.calls).toHaveLength(0);
    expect(state().busy).toBeNull();
  });

  it("executes, then reloads files and activity", async () => {
    activeA(files(1, { analysed: true }), {
      selectedIds: ["f0"],
      drafts: new Map([["f0", { title: "t" }]]),
      preview: preview([item("f0", "RENAME")], { previewId: "pv" }),
    });
    bridge
      .respond("execute_transaction", () => ({ message: "已完成 1 项整理。" }))
      .respond("list_files", () => [file("f0", { status: "organized" })])
      .respond("list_activity", () => []);
    await store.executePreview();
    expect(bridge.log).toEqual(["execute_transaction", "list_files", "list_activity"]);
    expect(bridge.callsOf("execute_transaction")[0].args).toEqual({ workspaceId: "A", previewId: "pv" });
    expect(state()).toMatchObject({ notice: "已完成 1 项整理。", preview: null, selectedIds: [] });
    expect(state().files[0].status).toBe("organized");
  });

  it("closes the preview and keeps the files until they are reloaded when execution fails", async () => {
    const list = files(1, { analysed: true });
    activeA(list, { preview: preview([item("f0", "RENAME")]) });
    bridge.respond("execute_transaction", () => {
      throw "预览已过期，请重新预览。";
    });
    await store.executePreview();
    expect(state()).toMatchObject({ error: "预览已过期，请重新预览。", preview: null, busy: null });
    expect(state().files).toBe(list);
    expect(bridge.log).toEqual(["execute_transaction", "list_files", "list_activity"]);
  });

  it("undoes and keeps selection, drafts and preview", async () => {
    const p = preview([]);
    activeA(files(1, { analysed: true }), { selectedIds: ["f0"], drafts: new Map([["f0", { title: "t" }]]), preview: p });
    bridge
      .respond("undo_last_transaction", () => ({ message: "已撤销 1 项。" }))
      .respond("list_files", () => [file("back")])
      .respond("list_activity", () => []);
    await store.undo();
    expect(state()).toMatchObject({ notice: "已撤销 1 项。", selectedIds: ["f0"], preview: p });
    expect(state().files.map((f) => f.id)).toEqual(["back"]);
    expect(state().drafts.size).toBe(1);
  });
});

describe("a refused job", () => {
  const jobs: Array<[string, () => Promise<unknown>, string, object?]> = [
    ["scan", () => store.scan(), "scan_directory"],
    ["analyze", () => store.analyze(), "analyze_files"],
    ["executePreview", () => store.executePreview(), "execute_transaction", { preview: preview([item("f0", "RENAME")]) }],
    ["undo", () => store.undo(), "undo_last_transaction"],
  ];

  // What the job stored before it stopped: f1 analysed anew, f2 gone, f3 new.
  const stored = () => [file("f0", { analysed: true }), file("f1", { analysed: true, status: "suggested" }), file("f3")];
  const entry = { id: "e1", workspaceId: "A", kind: "analyze", message: "分析 1 个文件并生成命名建议。", createdAt: "" };

  it.each(jobs)("%s reloads the list and activity and keeps the refusal, drafts and the active file", async (_name, run, cmd, extra) => {
    activeA([file("f0", { analysed: true }), file("f1"), file("f2", { analysed: true })], {
      selectedIds: ["f2", "f0"],
      activeFileId: "f1",
      drafts: new Map([["f1", { title: "草稿" }]]),
      ...(extra ?? {}),
    });
    const pendingRun = run();
    await flush();
    bridge.next(cmd).reject("任务已取消；已完成 1 个文件。");
    await pendingRun;
    expect(state()).toMatchObject({ busy: null, progress: null, error: "任务已取消；已完成 1 个文件。" });
    expect(bridge.pending().map((c) => [c.cmd, c.args])).toEqual([
      ["list_files", { workspaceId: "A" }],
      ["list_activity", { workspaceId: "A" }],
    ]);
    const list = stored();
    bridge.next("list_files").resolve(list);
    bridge.next("list_activity").resolve([entry]);
    await flush();
    expect(state().files).toBe(list);
    expect(state().activity).toEqual([entry]);
    expect(state()).toMatchObject({ error: "任务已取消；已完成 1 个文件。", notice: null, selectedIds: ["f0"], activeFileId: "f1" });
    expect(state().drafts.get("f1")).toEqual({ title: "草稿" });
    if (cmd === "execute_transaction") expect(state().preview).toBeNull();
  });

  it("drops the reload for a workspace left meanwhile, and keeps the refusal when the reload fails", async () => {
    activeA(files(2, { analysed: true }));
    let run = store.analyze();
    bridge.next("analyze_files").reject("a.docx 已变化，请重新扫描。");
    await run;
    const selection = store.selectWorkspace("B");
    const bFiles = [file("b1", { workspaceId: "B" })];
    bridge.pending("list_files")[1].resolve(bFiles);
    bridge.pending("list_activity")[1].resolve([]);
    await selection;
    bridge.next("list_files").resolve(stored());
    bridge.next("list_activity").resolve([entry]);
    await flush();
    expect(state()).toMatchObject({ activeWorkspaceId: "B", files: bFiles, activity: [] });

    const before = state().files;
    run = store.undo();
    bridge.next("undo_last_transaction").reject("没有可撤销的整理。");
    await run;
    bridge.next("list_files").reject("列表失败");
    bridge.next("list_activity").reject("列表失败");
    await flush();
    expect(state().files).toBe(before);
    expect(state().error).toBe("没有可撤销的整理。");
  });

  it("keeps a list that a newer answer replaced while the reload was under way", async () => {
    activeA(files(2, { analysed: true }));
    bridge.respond("list_activity", () => []);
    const run = store.scan();
    bridge.next("scan_directory").reject("扫描已取消；已发现 3 个受支持文件。");
    await run;
    const newer = [file("n")];
    useAppStore.setState({ files: newer });
    bridge.next("list_files").resolve(stored());
    await flush();
    expect(state().files).toBe(newer);
  });

  it("keeps an activity list that a newer answer replaced while the reload was under way", async () => {
    activeA(files(2, { analysed: true }));
    const run = store.undo();
    bridge.next("undo_last_transaction").reject("没有可撤销的整理。");
    await run;
    const newer = [entry];
    useAppStore.setState({ activity: newer });
    bridge.next("list_files").resolve(stored());
    bridge.next("list_activity").resolve([]);
    await flush();
    expect(state().activity).toBe(newer);
  });
});

describe("activity and settings", () => {
  it("lists all entries with no workspace key when none is active", async () => {
    bridge.respond("list_activity", () => [{ id: "1" }]);
    await store.loadActivity();
    expect(bridge.calls[0].args).toEqual({});
    expect(state().activity).toEqual([{ id: "1" }]);
  });

  it("saves settings and applies the saved theme; a failure keeps both", async () => {
    useAppStore.setState({ settings: settings({ theme: "dark" }) });
    store.applyTheme();
    bridge.respond("save_settings", () => {
      throw "不支持的主题";
    });
    await store.saveSettings(settings({ theme: "neon" }));
    expect(state().settings?.theme).toBe("dark");
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    bridge.respond("save_settings", (a) => (a as { settings: object }).settings);
    await store.saveSettings(settings({ theme: "light" }));
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    expect(state()).toMatchObject({ notice: "设置已保存。", error: null, busy: null });
  });
});

describe("files view controls", () => {
  it.each<[string, string, string]>([
    ["another template", "{title}", "{title}"],
    ["the same template", "{project}_{type}_{version}", "{edited}"],
  ])("switching to a workspace with %s sets the template field to %s", async (_name, templateB, expected) => {
    useAppStore.setState({
      workspaces: [workspace("A"), workspace("B", { namingTemplate: templateB })],
      activeWorkspaceId: "A",
    });
    store.setTemplateInput("{edited}");
    void store.selectWorkspace("B");
    expect(state().templateInput).toBe(expected);
  });

  it("keeps the files of the workspace that became active while its template was saved", async () => {
    activeA([file("a0", { analysed: true })]);
    const run = store.saveNamingTemplate("  {project}_{type}  ");
    expect(state().savingTemplate).toBe(true);
    expect(store.pageBusy(state())).toBe(true);
    bridge.next("set_workspace_naming_template").resolve(workspace("A", { namingTemplate: "{project}_{type}" }));
    await flush();
    expect(bridge.callsOf("set_workspace_naming_template")[0].args).toEqual({ workspaceId: "A", template: "{project}_{type}" });
    expect(state().templateInput).toBe("{project}_{type}");
    useAppStore.setState({ activeWorkspaceId: "B", files: [file("b0")] });
    bridge.next("list_files").resolve([file("a1")]);
    await run;
    expect(state().files.map((f) => f.id)).toEqual(["b0"]);
    expect(state()).toMatchObject({ notice: null, savingTemplate: false });
  });
});
