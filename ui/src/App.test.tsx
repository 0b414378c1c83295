import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import type { FileRecord, Settings, Workspace } from "./api/types";
import { initialAppState, useAppStore } from "./store/appStore";
import { FakeBridge, flush, installFakeBridge } from "./test/fakeBridge";
import { analysis, file, files, item, preview, settings, workspace } from "./test/records";

let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  useAppStore.setState(initialAppState(), true);
});

async function renderApp(opts: { workspaces?: Workspace[]; files?: FileRecord[]; settings?: Settings } = {}) {
  bridge
    .respond("list_workspaces", () => opts.workspaces ?? [workspace("A")])
    .respond("get_settings", () => opts.settings ?? settings())
    .respond("list_files", () => opts.files ?? [])
    .respond("list_activity", () => []);
  const view = render(<App />);
  await act(flush);
  return view;
}

const button = (name: string | RegExp) => screen.getByRole("button", { name });

describe("frame", () => {
  it("offers the first workspace and the welcome when there is none", async () => {
    await renderApp({ workspaces: [] });
    expect(button("创建第一个工作区")).toBeTruthy();
    expect(screen.getByText("从一个工作区开始")).toBeTruthy();
    expect(document.querySelector(".breadcrumb")!.textContent).toBe("工作区");
    expect(screen.queryByText("撤销上一次整理")).toBeNull();
  });

  it("shows a workspace without folder with scan and analyse disabled and no bottom bar", async () => {
    await renderApp({ workspaces: [workspace("A", { rootPath: null })] });
    expect(screen.getByText("尚未选择文件夹")).toBeTruthy();
    expect(button("选择文件夹")).toBeTruthy();
    expect((button("扫描文件夹") as HTMLButtonElement).disabled).toBe(true);
    expect((button("分析当前文件夹") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("先选择一个本地文件夹")).toBeTruthy();
    expect(document.querySelector(".bottom-bar")).toBeNull();
  });

  it("shows the error before the notice and closes the banner", async () => {
    await renderApp();
    act(() => useAppStore.setState({ notice: "提示", error: "出错了" }));
    const banner = document.querySelector(".message-banner")!;
    expect(banner.classList.contains("error")).toBe(true);
    expect(banner.textContent).toContain("出错了");
    fireEvent.click(button("关闭提示"));
    expect(document.querySelector(".message-banner")).toBeNull();
  });

  it("speaks each message and each step of progress from live regions that stay in the page", async () => {
    await renderApp();
    const [messages, errors] = document.querySelectorAll(".message-region");
    const progress = document.querySelector(".progress-region")!;
    const regions = [messages, errors, progress];
    expect(regions.map((r) => [r.getAttribute("aria-live"), r.childElementCount])).toEqual([
      ["polite", 0],
      ["assertive", 0],
      ["polite", 0],
    ]);

    act(() => useAppStore.setState({ notice: "取消请求已发送，正在安全停止。" }));
    const first = within(messages as HTMLElement).getByRole("status").querySelector(".message-text")!;
    expect(first.textContent).toBe("取消请求已发送，正在安全停止。");
    // A new text is a new element, which the live region tells; an error is told at once.
    act(() => useAppStore.setState({ notice: "已分析 2 个文件。" }));
    const second = messages.querySelector(".message-text")!;
    expect([second.textContent, second === first]).toEqual(["已分析 2 个文件。", false]);
    act(() => useAppStore.setState({ notice: null, error: "分析已取消；已完成 2 个文件。" }));
    expect(errors.querySelector(".message-banner.error .message-text")!.textContent).toBe("分析已取消；已完成 2 个文件。");
    expect(messages.childElementCount).toBe(0);

    act(() => useAppStore.setState({ progress: { phase: "scan", current: 1, total: 20 } }));
    const step = within(progress as HTMLElement).getByRole("status").querySelector(".progress-text")!;
    act(() => useAppStore.setState({ progress: { phase: "scan", current: 2, total: 20 } }));
    const next = progress.querySelector(".progress-text")!;
    expect([step.textContent, next.textContent, next === step]).toEqual(["正在扫描 1 / 20", "正在扫描 2 / 20", false]);
  });

  it("tells a message made while a dialog held the page once the page is back, and no other", async () => {
    const user = userEvent.setup();
    await renderApp();
    const frames = () => act(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
    act(() => useAppStore.setState({ notice: "旧提示" }));
    const old = document.querySelector(".message-text")!;
    await user.click(button("新建工作区"));
    await user.keyboard("{Escape}");
    await frames();
    expect(document.querySelector(".message-text")).toBe(old);

    await user.click(button("新建工作区"));
    act(() => useAppStore.setState({ notice: "已创建工作区“课程”。" }));
    const made = document.querySelector(".message-text")!;
    await user.keyboard("{Escape}");
    await frames();
    const told = document.querySelector(".message-text")!;
    expect([told.textContent, told === made]).toEqual(["已创建工作区“课程”。", false]);
  });

  // A message that comes again with the text shown is a new element, which the live region tells;
  // a focus in the banner stays at its place in the new one.
  it.each<{ repeat: string; text: string; focus: string }>([
    { repeat: "a drop refused twice", text: "请先创建工作区，再拖入一个本地文件夹。", focus: ".message-banner" },
    { repeat: "a cancel sent twice", text: "取消请求已发送，正在安全停止。", focus: ".message-banner button" },
  ])("tells $repeat each time, the focus kept on $focus", async ({ repeat, text, focus }) => {
    await renderApp({ workspaces: [] });
    bridge.respond("cancel_job", () => true);
    act(() => useAppStore.setState({ progress: { phase: "scan", current: 1, total: 20 } }));
    const again = () =>
      act(async () => {
        if (repeat === "a drop refused twice") bridge.drag({ type: "drop", paths: ["/x"], position: { x: 1, y: 1 } });
        else fireEvent.click(button("取消"));
        await flush();
      });
    await again();
    const first = document.querySelector<HTMLElement>(".message-banner")!;
    document.querySelector<HTMLElement>(focus)!.focus();
    await again();
    const second = document.querySelector<HTMLElement>(".message-banner")!;
    expect([first.textContent, second.textContent, second === first]).toEqual([text, text, false]);
    expect(document.activeElement).toBe(document.querySelector(focus));
  });

  it("hands a later message no focus from a banner closed while it held the focus", async () => {
    await renderApp();
    act(() => useAppStore.setState({ notice: "旧提示" }));
    button("关闭提示").focus();
    fireEvent.click(button("关闭提示"));
    act(() => useAppStore.setState({ notice: "新提示" }));
    expect([document.querySelector(".message-text")!.textContent, document.activeElement]).toEqual(["新提示", document.body]);
  });

  it("shows a scan's progress before its first event at 15 per cent", async () => {
    await renderApp();
    act(() => useAppStore.setState({ progress: { phase: "scan", current: 0, total: 0 } }));
    const bannerEl = document.querySelector(".progress-banner")!;
    expect(bannerEl.textContent).toContain("正在扫描 0");
    expect(bannerEl.textContent).not.toContain("/");
    expect((bannerEl.querySelector(".progress-track > div") as HTMLElement).style.width).toBe("15%");
  });
});

describe("file list", () => {
  const list = [
    file("a", { name: "alpha.docx", path: "/data/A/sub/alpha.docx", analysed: true }),
    file("b", { name: "beta.pdf", extension: "pdf", duplicateOf: "a" }),
    file("c", { name: "gamma.txt", extension: "txt", extractError: "编码无法识别", analysed: true }),
  ];

  it("renders rows with relative paths, badges and counts, and filters and searches", async () => {
    await renderApp({ files: list });
    const rows = () => [...document.querySelectorAll(".file-row")];
    expect(rows()).toHaveLength(3);
    expect(rows()[0].querySelector(".file-name-block span")!.textContent).toBe("sub/alpha.docx");
    expect(rows()[1].querySelector(".status-badge")!.className).toBe("status-badge muted");
    expect(rows()[1].querySelector(".duplicate-dot")!.getAttribute("title")).toBe("发现完全相同文件");
    expect(rows()[1].querySelector(".file-type-icon")!.className).toBe("file-type-icon pdf");
    expect(rows()[1].querySelector(".suggestion .placeholder")!.textContent).toBe("等待分析");
    expect(rows()[1].querySelector(".meta")!.textContent).toBe("PDF2.0 KB");

    fireEvent.change(screen.getByLabelText("过滤文件"), { target: { value: "failed" } });
    expect(rows().map((r) => r.querySelector("strong")!.textContent)).toEqual(["gamma.txt"]);
    expect(screen.getByText("1 / 3")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("搜索文件"), { target: { value: "zzz" } });
    expect(screen.getByText("没有匹配的文件")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("过滤文件"), { target: { value: "all" } });
    fireEvent.change(screen.getByLabelText("搜索文件"), { target: { value: " SUB/ALPHA " } });
    expect(rows()).toHaveLength(1);
  });

  it("lets unanalysed files be ticked but keeps the preview disabled while one is ticked", async () => {
    await renderApp({ files: list });
    const preview = button(/预览整理/) as HTMLButtonElement;
    fireEvent.click(screen.getByLabelText("选择 alpha.docx"));
    expect(preview.disabled).toBe(false);
    fireEvent.click(screen.getByLabelText("选择 beta.pdf"));
    expect(useAppStore.getState().selectedIds).toEqual(["a", "b"]);
    expect(screen.getByText("已选择 2 个文件")).toBeTruthy();
    expect(screen.getByText("1 项可预览 · 文件操作始终需要确认")).toBeTruthy();
    expect(preview.disabled).toBe(true);
    expect(button("分析选中 2 项")).toBeTruthy();
    expect(useAppStore.getState().activeFileId).toBeNull();
  });

  it("reads as a grid of several selections: named rows and heads, the ticked rows selected and the open one current", async () => {
    await renderApp({ files: list });
    const grid = screen.getByRole("grid", { name: "文件列表" });
    expect(grid.getAttribute("aria-rowcount")).toBe("4");
    expect(grid.getAttribute("aria-multiselectable")).toBe("true");
    const heads = within(grid).getAllByRole("columnheader");
    expect(heads.map((h) => h.textContent)).toEqual(["文件", "建议名称", "类型 / 版本", "状态"]);
    expect(heads.map((h) => within(grid).getByRole("columnheader", { name: h.textContent! }))).toEqual(heads);
    expect(heads[0]).toBe(grid.querySelector(".check-head"));
    fireEvent.click(screen.getByRole("checkbox", { name: "选择全部文件" }));
    fireEvent.click(screen.getByText("beta.pdf"));
    const rows = within(grid).getAllByRole("row").slice(1);
    expect(
      rows.map((r) => [r.getAttribute("aria-rowindex"), r.getAttribute("aria-selected"), r.getAttribute("aria-current")]),
    ).toEqual([
      ["2", "true", null],
      ["3", "false", "true"],
      ["4", "true", null],
    ]);
    expect(rows.every((r) => !r.hasAttribute("aria-checked"))).toBe(true);
    expect(rows.map((r) => within(r).getAllByRole("gridcell").length)).toEqual([4, 4, 4]);
    expect(screen.getByRole("row", { name: "beta.pdf，b.docx，等待分析，PDF 2.0 KB，未分析，重复" })).toBe(rows[1]);
    expect(screen.getAllByRole("row", { selected: true })).toEqual([rows[0], rows[2]]);
    // A file below the folder's top is named with its path there, which tells it from a namesake.
    expect(rows[0].getAttribute("aria-label")).toBe("alpha.docx，sub/alpha.docx，无人机_需求_a.docx，需求 v1，已有建议");
  });

  it("describes the grid by the size of the list, drawn anew when it changes, a focus on a row going to its Tab stop", async () => {
    await renderApp({ files: list });
    const grid = screen.getByRole("grid", { name: "文件列表", description: "3 个文件" });
    fireEvent.click(screen.getByText("gamma.txt"));
    screen.getByRole("row", { name: /^gamma\.txt，/ }).focus();
    act(() => useAppStore.setState((s) => ({ files: s.files.filter((f) => f.id !== "a") })));
    const smaller = screen.getByRole("grid", { name: "文件列表", description: "2 个文件" });
    expect([smaller === grid, grid.isConnected]).toEqual([false, false]);
    expect(document.activeElement).toBe(screen.getByRole("row", { name: /^gamma\.txt，/ }));
    // The same size keeps the grid the element it was.
    act(() => useAppStore.setState((s) => ({ files: [...s.files].reverse() })));
    expect(screen.getByRole("grid", { description: "2 个文件" })).toBe(smaller);
  });

  it("draws a row whose name changes as a new element, which keeps the focus", async () => {
    await renderApp({ files: list });
    const row = screen.getByRole("row", { name: "beta.pdf，b.docx，等待分析，PDF 2.0 KB，未分析，重复" });
    row.focus();
    act(() =>
      useAppStore.setState((s) => ({
        files: s.files.map((f) => (f.id === "b" ? { ...f, status: "suggested", analysis: analysis("b") } : f)),
      })),
    );
    const renamed = screen.getByRole("row", { name: "beta.pdf，b.docx，无人机_需求_b.docx，需求 v1，已有建议，重复" });
    expect(renamed).not.toBe(row);
    expect(row.isConnected).toBe(false);
    expect(document.activeElement).toBe(renamed);
    // A tick changes no name: the row stays the element it was.
    fireEvent.click(screen.getByLabelText("选择 beta.pdf"));
    expect(screen.getByRole("row", { selected: true })).toBe(renamed);
  });

  it("selects all analysed files from the head, hidden rows included, then empties the selection", async () => {
    await renderApp({ files: list });
    fireEvent.change(screen.getByLabelText("过滤文件"), { target: { value: "failed" } });
    const head = document.querySelector(".check-head input") as HTMLInputElement;
    fireEvent.click(head);
    expect(useAppStore.getState().selectedIds).toEqual(["a", "c"]);
    expect(head.checked).toBe(true);
    fireEvent.click(head);
    expect(useAppStore.getState().selectedIds).toEqual([]);
  });

  it("disables the head checkbox when no file has an analysis", async () => {
    await renderApp({ files: [file("u")] });
    expect((document.querySelector(".check-head input") as HTMLInputElement).disabled).toBe(true);
  });

  it("renders only the rows in view for a long list, keeping the full height", async () => {
    const many = files(5000, { analysed: true });
    await renderApp({ files: many });
    const body = document.querySelector(".file-table-body") as HTMLElement;
    const shown = body.querySelectorAll(".file-row").length;
    expect(shown).toBeGreaterThan(0);
    expect(shown).toBeLessThan(200);
    const padding = parseFloat(body.style.paddingTop || "0") + parseFloat(body.style.paddingBottom);
    expect(padding + shown * 61).toBe(5000 * 61);
    expect(screen.getByText("5000 / 5000")).toBeTruthy();
  });
});

describe("naming template", () => {
  it("disables save for the stored template, offers 自定义 for another, and saves a preset at once", async () => {
    await renderApp({ files: [file("a", { analysed: true })] });
    const field = screen.getByLabelText("自定义命名模板") as HTMLInputElement;
    const select = screen.getByLabelText("命名规则预设") as HTMLSelectElement;
    const save = button("保存") as HTMLButtonElement;
    expect(field.value).toBe("{project}_{type}_{version}");
    expect(save.disabled).toBe(true);
    expect([...select.options].map((o) => o.textContent)).not.toContain("自定义");

    fireEvent.change(field, { target: { value: "{title}" } });
    expect(select.selectedOptions[0].textContent).toBe("自定义");
    expect(save.disabled).toBe(false);

    fireEvent.change(field, { target: { value: "   " } });
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    expect(bridge.callsOf("set_workspace_naming_template")).toHaveLength(0);

    bridge.respond("set_workspace_naming_template", () => workspace("A", { namingTemplate: "{project}_{type}" }));
    fireEvent.change(select, { target: { value: "{project}_{type}" } });
    await act(flush);
    expect(bridge.callsOf("set_workspace_naming_template")[0].args).toEqual({ workspaceId: "A", template: "{project}_{type}" });
    expect(bridge.callsOf("list_files")).toHaveLength(2);
    expect(useAppStore.getState().notice).toBe("命名规则已保存，已有自动建议已更新。人工修改保持不变。");
    expect(save.disabled).toBe(true);
  });

  it("keeps a refused template in the field and shows the refusal", async () => {
    await renderApp();
    bridge.respond("set_workspace_naming_template", () => {
      throw "命名模板无效：{oops}";
    });
    const field = screen.getByLabelText("自定义命名模板") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "{oops}" } });
    fireEvent.click(button("保存"));
    await act(flush);
    expect(field.value).toBe("{oops}");
    expect(useAppStore.getState().error).toBe("命名模板无效：{oops}");
  });
});

describe("drag and drop", () => {
  it.each<[string, Workspace[], string[], boolean, string | null, boolean]>([
    ["no workspace", [], ["/x"], false, "请先创建工作区，再拖入一个本地文件夹。", false],
    ["two items", [workspace("A")], ["/x", "/y"], false, "请只拖入一个本地文件夹。", false],
    ["no items", [workspace("A")], [], false, "请只拖入一个本地文件夹。", false],
    ["a busy page", [workspace("A")], ["/x"], true, null, false],
    ["one folder", [workspace("A")], ["/x"], false, null, true],
  ])("a drop with %s", async (_name, workspaces, paths, busy, error, sent) => {
    await renderApp({ workspaces });
    bridge.respond("set_workspace_folder", () => workspace("A", { rootPath: "/x" }));
    act(() => useAppStore.setState({ notice: "旧提示", busy: busy ? "scan" : null }));
    act(() => bridge.drag({ type: "enter", paths, position: { x: 1, y: 1 } }));
    expect(document.querySelector(".drop-overlay")).not.toBeNull();
    await act(async () => {
      bridge.drag({ type: "drop", paths, position: { x: 1, y: 1 } });
      await flush();
    });
    expect(document.querySelector(".drop-overlay")).toBeNull();
    expect(useAppStore.getState().error).toBe(error);
    if (error) expect(useAppStore.getState().notice).toBe("旧提示");
    expect(bridge.callsOf("set_workspace_folder").map((c) => c.args)).toEqual(sent ? [{ workspaceId: "A", rootPath: "/x" }] : []);
  });

  it("hides the overlay when the drag leaves", async () => {
    await renderApp();
    act(() => bridge.drag({ type: "enter", paths: ["/x"], position: { x: 0, y: 0 } }));
    act(() => bridge.drag({ type: "leave" }));
    expect(document.querySelector(".drop-overlay")).toBeNull();
  });
});

describe("preview dialog", () => {
  const list = [file("a", { analysed: true }), file("b", { analysed: true })];

  it("shows counts and tags and executes", async () => {
    await renderApp({ files: list });
    const p = preview(
      [
        item("a", "RENAME", { oldPath: "/data/A/a.docx", newPath: "/data/A/docs/x.docx" }),
        item("b", "NO_CHANGE", { message: "名称未变化" }),
      ],
      { renameCount: 1, moveCount: 0, skipCount: 1 },
    );
    act(() => useAppStore.setState({ preview: p }));
    const dialog = screen.getByRole("dialog", { name: "整理预览" });
    expect(dialog.textContent).toContain("即将执行 1 项操作。请核对每个目标路径。");
    expect([...dialog.querySelectorAll(".preview-stats > div:not(.spoken-only)")].map((s) => s.textContent)).toEqual([
      "1 重命名",
      "0 移动",
      "1 跳过",
      "0 冲突",
    ]);
    // Said as the dialog opens: what it will do, and the counts as one sentence.
    expect(screen.getByRole("dialog", { description: /^即将执行 1 项操作。请核对每个目标路径。 1 重命名 ?， ?0 移动 ?， ?1 跳过 ?， ?0 冲突$/ })).toBe(
      dialog,
    );
    expect([...dialog.querySelectorAll(".operation-tag")].map((t) => [t.textContent, t.className])).toEqual([
      ["重命名", "operation-tag blue"],
      ["无需修改", "operation-tag muted"],
    ]);
    expect(dialog.querySelector(".preview-paths span")!.textContent).toBe("docs/x.docx");
    expect(dialog.querySelector(".preview-paths small")!.textContent).toBe("名称未变化");
    bridge.respond("execute_transaction", () => ({ message: "已整理 1 个文件。" }));
    fireEvent.click(within(dialog).getByRole("button", { name: "应用 1 项更改" }));
    await act(flush);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useAppStore.getState().notice).toBe("已整理 1 个文件。");
  });

  it.each<[string, ReturnType<typeof preview>, number, boolean]>([
    ["all unchanged", preview([item("a", "NO_CHANGE"), item("b", "NO_CHANGE")]), 0, false],
    ["a conflict", preview([item("a", "RENAME"), item("b", "CONFLICT")], { conflictCount: 1 }), 1, true],
  ])("keeps apply disabled with %s", async (_name, p, operations, warning) => {
    await renderApp({ files: list });
    act(() => useAppStore.setState({ preview: p }));
    const apply = button(`应用 ${operations} 项更改`) as HTMLButtonElement;
    expect(apply.disabled).toBe(true);
    expect(screen.queryByText("存在文件名或路径冲突。请返回文件详情修改建议，再重新预览。") !== null).toBe(warning);
    if (warning) expect(document.querySelector(".preview-stats .danger")!.textContent).toBe("1 冲突");
    fireEvent.click(button("返回修改"));
    expect(useAppStore.getState().preview).toBeNull();
  });

  it("locks closing while executing", async () => {
    await renderApp({ files: list });
    act(() => useAppStore.setState({ preview: preview([item("a", "RENAME")]), busy: "execute" }));
    expect((button("关闭预览") as HTMLButtonElement).disabled).toBe(true);
    expect((button("返回修改") as HTMLButtonElement).disabled).toBe(true);
    expect((button("正在执行…") as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("inspector", () => {
  const group = [
    file("v1", { name: "plan-v1.docx", analysis: analysis("v1", { version: "" }), modifiedAt: "2026-01-01T00:00:00+00:00" }),
    file("v2", { name: "plan-v2.docx", analysis: analysis("v2", { version: "v2", confidence: 0.675 }), modifiedAt: "2026-02-01T00:00:00+00:00" }),
    file("o", { name: "other.docx", analysis: analysis("o", { detectedProject: "新项目", provider: "manual" }) }),
    file("d", { name: "dup.pdf", duplicateOf: "gone", extractError: "PDF 已加密" }),
  ];

  it("shows the possible versions and follows the draft at once", async () => {
    await renderApp({ files: group });
    fireEvent.click(screen.getByText("plan-v2.docx"));
    const inspector = document.querySelector(".inspector") as HTMLElement;
    expect(inspector.querySelector(".confidence strong")!.textContent).toBe("68%");
    expect(inspector.querySelector(".provider-tag")!.textContent).toBe("本机规则");
    const rows = () => [...inspector.querySelectorAll(".version-row")].map((r) => [r.querySelector("strong")!.textContent, r.className]);
    expect(rows()).toEqual([
      ["v1 · plan-v1.docx", "version-row"],
      ["v2 · plan-v2.docx", "version-row current"],
    ]);
    fireEvent.change(within(inspector).getByLabelText("识别项目"), { target: { value: "新项目" } });
    expect(useAppStore.getState().drafts.get("v2")).toEqual({ detectedProject: "新项目" });
    // Only "other" has the typed project: a group of one is not shown, and the active file is left out.
    expect(rows()).toEqual([]);
    expect((within(inspector).getByLabelText("识别项目") as HTMLInputElement).value).toBe("新项目");

    bridge.respond("update_analysis", () => group[1]);
    fireEvent.click(within(inspector).getByRole("button", { name: "保存修改" }));
    await act(flush);
    expect(bridge.callsOf("update_analysis")[0].args).toEqual({ fileId: "v2", patch: { detectedProject: "新项目" } });
    expect((within(inspector).getByRole("button", { name: "保存修改" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("names another file for an unknown duplicate and shows the hint without analysis", async () => {
    await renderApp({ files: group });
    fireEvent.click(screen.getByText("dup.pdf"));
    const inspector = document.querySelector(".inspector") as HTMLElement;
    expect(inspector.textContent).toContain("与“另一文件”的 SHA-256 完全相同。Quorvane 不会自动删除。");
    expect(inspector.textContent).toContain("PDF 已加密");
    expect(inspector.querySelector(".inspector-unanalysed")).not.toBeNull();
    expect(inspector.querySelectorAll("input")).toHaveLength(0);
    fireEvent.click(button("关闭详情"));
    expect(document.querySelector(".inspector-placeholder")).not.toBeNull();
  });

  it("shows a manual provider as it is", async () => {
    await renderApp({ files: group });
    fireEvent.click(screen.getByText("other.docx"));
    expect(document.querySelector(".provider-tag")!.textContent).toBe("manual");
  });
});

describe("activity and settings", () => {
  it("reloads activity when entered and picks icons by kind", async () => {
    await renderApp();
    bridge.respond("list_activity", () => [
      { id: "1", workspaceId: "A", kind: "organize", message: "整理了 2 个文件", createdAt: "" },
      { id: "2", workspaceId: "A", kind: "analyze", message: "分析了 3 个文件", createdAt: "" },
    ]);
    fireEvent.click(button("操作记录"));
    await act(flush);
    const icons = [...document.querySelectorAll(".activity-icon svg")].map((s) => s.getAttribute("data-icon"));
    expect(icons).toEqual(["check", "spark"]);
    bridge.respond("list_activity", () => []);
    fireEvent.click(button("文件建议"));
    fireEvent.click(button("操作记录"));
    await act(flush);
    expect(screen.getByText("暂无操作记录")).toBeTruthy();
  });

  it("hides the remote fields for the local provider but saves them unchanged", async () => {
    const stored = settings({ apiKey: "sk-local", defaultNamingTemplate: "{title}", suggestMoveFiles: true });
    await renderApp({ settings: stored });
    fireEvent.click(button("设置"));
    expect(screen.queryByText("API Endpoint")).toBeNull();
    const templateSelect = screen.getByLabelText("默认命名模板") as HTMLSelectElement;
    expect(templateSelect.selectedIndex).toBe(-1);
    fireEvent.change(screen.getByLabelText("主题"), { target: { value: "light" } });
    bridge.respond("save_settings", (a) => (a as { settings: Settings }).settings);
    fireEvent.click(button("保存设置"));
    await act(flush);
    expect(bridge.callsOf("save_settings")[0].args).toEqual({ settings: { ...stored, theme: "light" } });
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    fireEvent.change(screen.getByLabelText("AI Provider"), { target: { value: "openai" } });
    expect((screen.getByLabelText("API Key") as HTMLInputElement).value).toBe("sk-local");

    // The length is sent as a number, and an emptied field as the empty text the native side refuses.
    const length = screen.getByLabelText("最大 AI 文本长度（字符）");
    fireEvent.change(length, { target: { value: "3000" } });
    fireEvent.click(button("保存设置"));
    await act(flush);
    fireEvent.change(length, { target: { value: "" } });
    fireEvent.click(button("保存设置"));
    await act(flush);
    const sent = bridge.callsOf("save_settings").map((c) => (c.args as { settings: Settings }).settings.maxAiTextLength);
    expect(sent).toEqual([2400, 3000, ""]);
  });

  it("shows only the heading when the settings were not loaded", async () => {
    bridge.respond("get_settings", () => {
      throw "设置读取失败";
    });
    bridge.respond("list_workspaces", () => []);
    render(<App />);
    await act(flush);
    fireEvent.click(button("设置"));
    expect(screen.getByRole("heading", { name: "设置" })).toBeTruthy();
    expect(document.querySelector(".settings-form")).toBeNull();
  });

  it("resets the move checkbox only when the setting's value changes", async () => {
    await renderApp({ files: [file("a", { analysed: true })], settings: settings({ suggestMoveFiles: false }) });
    const box = () => screen.getByLabelText("建议移动目录") as HTMLInputElement;
    expect(box().checked).toBe(false);
    fireEvent.click(box());
    expect(box().checked).toBe(true);
    act(() => useAppStore.setState({ settings: settings({ suggestMoveFiles: false, theme: "light" }) }));
    expect(box().checked).toBe(true);
    act(() => useAppStore.setState({ settings: settings({ suggestMoveFiles: true }) }));
    act(() => useAppStore.setState({ settings: settings({ suggestMoveFiles: false }) }));
    expect(box().checked).toBe(false);
  });
});

describe("new workspace dialog", () => {
  it("keeps the typed name on cancel and creates with the chosen folder", async () => {
    await renderApp({ workspaces: [] });
    fireEvent.click(button("创建第一个工作区"));
    const dialog = () => screen.getByRole("dialog", { name: "新建工作区" });
    const create = () => within(dialog()).getByRole("button", { name: "创建工作区" }) as HTMLButtonElement;
    expect(create().disabled).toBe(true);
    fireEvent.change(within(dialog()).getByPlaceholderText("例如：无人机项目"), { target: { value: " 课程 " } });
    bridge.respond("plugin:dialog|open", () => "/home/u/course");
    fireEvent.click(within(dialog()).getByRole("button", { name: "浏览…" }));
    await act(flush);
    expect((within(dialog()).getByPlaceholderText("可以稍后选择") as HTMLInputElement).value).toBe("/home/u/course");
    fireEvent.click(within(dialog()).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "新建工作区" })[0]);
    expect((within(dialog()).getByPlaceholderText("例如：无人机项目") as HTMLInputElement).value).toBe(" 课程 ");

    bridge
      .respond("create_workspace", () => workspace("C", { name: "课程", rootPath: null }))
      .respond("set_workspace_folder", () => workspace("C", { name: "课程" }));
    fireEvent.click(create());
    await act(flush);
    expect(bridge.callsOf("create_workspace")[0].args).toEqual({ name: "课程" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useAppStore.getState().notice).toBe("已创建工作区“课程”。");
  });

  it("stays open when the creation fails", async () => {
    await renderApp({ workspaces: [] });
    fireEvent.click(button("创建第一个工作区"));
    bridge.respond("create_workspace", () => {
      throw "工作区名称不能为空。";
    });
    const dialog = screen.getByRole("dialog", { name: "新建工作区" });
    fireEvent.change(within(dialog).getByPlaceholderText("例如：无人机项目"), { target: { value: "x" } });
    fireEvent.submit(dialog.querySelector("form")!);
    await act(flush);
    expect(screen.getByRole("dialog", { name: "新建工作区" })).toBeTruthy();
    expect(useAppStore.getState().error).toBe("工作区名称不能为空。");
  });
});

describe("long names", () => {
  it("gives every one-line place of a workspace, file or folder name its full text as a title", async () => {
    const name = "Kubernetes_Migration_Documentation_2026";
    const long = "Kubernetes_Migration_Documentation_2026_Final_Review_Version.docx";
    const pair = [
      file("a", { name: long, analysis: analysis("a", { version: "" }) }),
      file("b", { name: "b.docx", analysis: analysis("b", { version: "" }) }),
    ];
    await renderApp({ workspaces: [workspace("A", { name, isDemo: true })], files: pair });
    fireEvent.click(screen.getByText(long));
    const titled = (css: string) => [...document.querySelectorAll(css)].map((e) => e.getAttribute("title"));
    expect(titled(".page-title")).toEqual([name]);
    expect(titled(".breadcrumb")).toEqual([name]);
    expect(titled(".workspace-label > span")).toEqual([name]);
    expect(titled(".folder-card-info strong")).toEqual(["/data/A"]);
    expect(titled(".inspector-file strong")).toEqual([long]);
    expect(titled(".version-row strong")).toContain(long);
    // The demo tags stand beside the names, outside what is cut.
    expect(document.querySelector(".page-heading h1 > .demo-tag")!.textContent).toBe("演示数据");
    expect(document.querySelector(".workspace-label > small")!.textContent).toBe("测试数据");
  });
});

describe("keyboard", () => {
  const list = [file("a", { name: "alpha.docx", analysed: true }), file("b", { name: "beta.docx", analysed: true }), file("c")];
  const active = () => document.activeElement as HTMLElement;

  it("drives the new-workspace dialog: focus inside, Tab kept in, Escape as 取消, focus back", async () => {
    const user = userEvent.setup();
    await renderApp({ workspaces: [] });
    const opener = button("创建第一个工作区");
    opener.focus();
    await user.keyboard("{Enter}");
    const dialog = screen.getByRole("dialog", { name: "新建工作区" });
    const name = within(dialog).getByPlaceholderText("例如：无人机项目");
    expect(active()).toBe(name);
    await user.type(name, "课程");
    // The last control is 取消 while 创建工作区 is enabled only with a name; going round both ways.
    const create = within(dialog).getByRole("button", { name: "创建工作区" });
    create.focus();
    await user.tab();
    expect(active()).toBe(within(dialog).getByRole("button", { name: "关闭" }));
    await user.tab({ shift: true });
    expect(active()).toBe(create);
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(active()).toBe(button("创建第一个工作区"));
    await user.keyboard("{Enter}");
    expect((screen.getByPlaceholderText("例如：无人机项目") as HTMLInputElement).value).toBe("课程");
  });

  it("drives the preview dialog: its first control takes the focus, Escape as 返回修改 unless executing", async () => {
    const user = userEvent.setup();
    await renderApp({ files: list });
    fireEvent.click(screen.getByLabelText("选择 alpha.docx"));
    const ask = button(/预览整理/);
    ask.focus();
    await user.keyboard("{Enter}");
    // The button is disabled while the preview is made, and the web view then moves the focus
    // away from it; jsdom keeps it there, so the test moves it.
    expect((ask as HTMLButtonElement).disabled).toBe(true);
    act(() => {
      (ask as HTMLButtonElement).disabled = false;
      ask.blur();
      (ask as HTMLButtonElement).disabled = true;
    });
    expect(active()).toBe(document.body);
    await act(async () => {
      bridge.next("preview_transaction").resolve(preview([item("a", "RENAME")]));
      await flush();
    });
    const dialog = screen.getByRole("dialog", { name: "整理预览" });
    const close = within(dialog).getByRole("button", { name: "关闭预览" });
    expect(active()).toBe(close);
    await user.tab({ shift: true });
    expect(active()).toBe(within(dialog).getByRole("button", { name: "应用 1 项更改" }));
    await user.tab();
    expect(active()).toBe(close);

    act(() => useAppStore.setState({ busy: "execute" }));
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog", { name: "整理预览" })).toBeTruthy();
    // Nothing in the dialog can be used meanwhile: Tab stays where it is.
    await user.tab();
    expect(dialog.contains(active()) || active() === document.body).toBe(true);

    act(() => useAppStore.setState({ busy: null }));
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useAppStore.getState().preview).toBeNull();
    expect(active()).toBe(button(/预览整理/));
  });

  // Tab as this web view sends it with Shift: the key unnamed, the code and key code those of Tab.
  const shiftTab = (at: Element) => fireEvent.keyDown(at, { key: "Unidentified", code: "Tab", keyCode: 9, shiftKey: true });

  it("keeps Tab and Shift+Tab in a dialog whatever the key is called, past hidden controls, with the page behind inert", async () => {
    const user = userEvent.setup();
    await renderApp({ workspaces: [] });
    await user.click(button("创建第一个工作区"));
    const dialog = screen.getByRole("dialog", { name: "新建工作区" });
    const close = within(dialog).getByRole("button", { name: "关闭" });
    const cancel = within(dialog).getByRole("button", { name: "取消" });
    const behind = [document.querySelector(".sidebar")!, document.querySelector(".work-area")!];
    expect(behind.map((e) => e.hasAttribute("inert"))).toEqual([true, true]);
    close.focus();
    shiftTab(close);
    expect(active()).toBe(cancel);
    // 创建工作区 is disabled without a name; once enabled but not drawn, Tab still passes it by.
    await user.type(within(dialog).getByPlaceholderText("例如：无人机项目"), "课程");
    within(dialog).getByRole("button", { name: "创建工作区" }).style.display = "none";
    cancel.focus();
    await user.tab();
    expect(active()).toBe(close);
    fireEvent.keyDown(close, { key: "Unidentified", code: "Tab", keyCode: 9 });
    expect(dialog.contains(active())).toBe(true);
    await user.keyboard("{Escape}");
    expect(behind.map((e) => e.hasAttribute("inert"))).toEqual([false, false]);
  });

  it("makes the preview's items one focusable list", async () => {
    await renderApp({ files: list });
    act(() => useAppStore.setState({ preview: preview([item("a", "RENAME"), item("b", "RENAME")]) }));
    const items = screen.getByRole("list", { name: "预览项目" });
    expect(items.tabIndex).toBe(0);
    expect(within(items).getAllByRole("listitem")).toHaveLength(2);
  });

  it("lands the focus on the result's banner after an execution and before the saved button's place after a save", async () => {
    const user = userEvent.setup();
    await renderApp({ files: list });
    act(() => useAppStore.setState({ selectedIds: ["a"], preview: preview([item("a", "RENAME")]) }));
    bridge.respond("execute_transaction", () => ({ message: "已整理 1 个文件。" }));
    await user.click(button("应用 1 项更改"));
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(active()).toBe(document.querySelector(".message-banner"));

    await user.click(screen.getByText("alpha.docx"));
    await user.type(screen.getByLabelText("建议目录"), "x");
    bridge.respond("update_analysis", () => list[0]);
    await user.click(button("保存修改"));
    await act(() => new Promise((r) => setTimeout(r, 10)));
    expect(active()).toBe(screen.getByLabelText("建议目录"));
  });

  const later = () => act(() => new Promise((r) => setTimeout(r, 10)));
  const at = (css: string) => document.querySelector<HTMLElement>(css);

  // Each way out of the new-workspace dialog: a cancel gives the focus back to the opener; a new
  // workspace takes it on its first action, whichever control opened the dialog.
  it.each<{ way: string; opener: string; folder?: boolean; lands: string }>([
    { way: "取消", opener: ".welcome-empty .primary-button", lands: ".welcome-empty .primary-button" },
    { way: "关闭", opener: ".workspace-empty", lands: ".workspace-empty" },
    { way: "the overlay", opener: ".add-workspace", lands: ".add-workspace" },
    { way: "Escape", opener: ".welcome-empty .primary-button", lands: ".welcome-empty .primary-button" },
    { way: "Enter", opener: ".welcome-empty .primary-button", folder: true, lands: ".action-row-left .secondary-button" },
    { way: "创建工作区", opener: ".workspace-empty", lands: ".folder-card button" },
    { way: "创建工作区", opener: ".add-workspace", lands: ".folder-card button" },
    { way: "创建工作区", opener: ".add-workspace", folder: true, lands: ".action-row-left .secondary-button" },
  ])("closes the new-workspace dialog by $way, opened at $opener, with the focus on $lands", async ({ way, opener, folder, lands }) => {
    const user = userEvent.setup();
    await renderApp({ workspaces: [] });
    bridge
      .respond("create_workspace", () => workspace("C", { name: "课程", rootPath: null }))
      .respond("set_workspace_folder", () => workspace("C", { name: "课程" }))
      .respond("plugin:dialog|open", () => "/data/C");
    at(opener)!.focus();
    await user.keyboard("{Enter}");
    const dialog = screen.getByRole("dialog", { name: "新建工作区" });
    const name = within(dialog).getByPlaceholderText("例如：无人机项目");
    await user.type(name, "课程");
    if (folder) {
      await user.click(within(dialog).getByRole("button", { name: "浏览…" }));
      await act(flush);
    }
    if (way === "Enter") await user.type(name, "{Enter}");
    else if (way === "Escape") await user.keyboard("{Escape}");
    else if (way === "the overlay") await user.click(at(".modal-overlay")!);
    else await user.click(within(dialog).getByRole("button", { name: way }));
    await act(flush);
    await later();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(active()).toBe(at(lands));
  });

  // Each way out of the preview dialog: back to 预览整理, or, after an execution has disabled it,
  // to the banner that tells the result.
  it.each<{ way: string; execute?: "done" | "refused"; lands: string }>([
    { way: "关闭预览", lands: ".bottom-controls .primary-button" },
    { way: "返回修改", lands: ".bottom-controls .primary-button" },
    { way: "Escape", lands: ".bottom-controls .primary-button" },
    { way: "应用 1 项更改", execute: "done", lands: ".message-banner:not(.error)" },
    { way: "应用 1 项更改", execute: "refused", lands: ".message-banner.error" },
  ])("closes the preview dialog by $way ($execute) with the focus on $lands", async ({ way, execute, lands }) => {
    const user = userEvent.setup();
    await renderApp({ files: list });
    bridge
      .respond("preview_transaction", () => preview([item("a", "RENAME")]))
      .respond("execute_transaction", () => {
        if (execute === "refused") throw "执行失败。";
        return { message: "已整理 1 个文件。" };
      });
    await user.click(screen.getByLabelText("选择 alpha.docx"));
    button(/预览整理/).focus();
    await user.keyboard("{Enter}");
    await act(flush);
    const dialog = screen.getByRole("dialog", { name: "整理预览" });
    if (way === "Escape") await user.keyboard("{Escape}");
    else await user.click(within(dialog).getByRole("button", { name: way }));
    await act(flush);
    await later();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(active()).toBe(at(lands));
  });

  it("makes what appears beside an open dialog inert too, and gives it back when the dialog closes", async () => {
    const user = userEvent.setup();
    await renderApp({ workspaces: [] });
    await user.click(button("创建第一个工作区"));
    const control = document.createElement("button");
    act(() => {
      useAppStore.setState({ notice: "提示" });
      bridge.drag({ type: "enter", paths: [], position: { x: 1, y: 1 } });
      document.body.append(control);
    });
    await act(flush);
    const added = [at(".message-banner")!, at(".drop-overlay")!, control];
    expect(added.map((e) => e.closest("[inert]") !== null)).toEqual([true, true, true]);
    await user.keyboard("{Escape}");
    expect(added.map((e) => e.closest("[inert]") !== null)).toEqual([false, false, false]);
    control.remove();
  });

  // The grid as assistive tools read it: one row a Tab stop, the one the keyboard is on, which
  // stays drawn when the view is scrolled far from it. The files are not analysed: analysed alike,
  // each would open the whole list as its possible versions in the inspector.
  describe("a long list", () => {
    const longList = async () => {
      await renderApp({ files: files(2000) });
      const grid = screen.getByRole("grid", { name: "文件列表" });
      const stops = () => [...grid.querySelectorAll<HTMLElement>("[role=row][tabindex='0']")];
      return { grid, stops, stopAt: () => stops().map((r) => r.getAttribute("aria-rowindex")) };
    };

    it("keeps one row a Tab stop, drawn and focused, as PageDown and PageUp move it", async () => {
      const user = userEvent.setup();
      const { grid, stops, stopAt } = await longList();
      expect(grid.getAttribute("aria-rowcount")).toBe("2001");
      // Described by the size of the whole list, of which only some rows are drawn.
      expect(screen.getByRole("grid", { description: "2000 个文件" })).toBe(grid);
      expect(stopAt()).toEqual(["2"]);
      stops()[0].focus();
      // jsdom has no layout: the view is the window, which holds 12 rows, and a page is 11.
      await user.keyboard("{PageDown}");
      expect(stopAt()).toEqual(["13"]);
      await user.keyboard("{PageDown}{PageDown}{PageUp}");
      expect(stopAt()).toEqual(["24"]);
      expect(active()).toBe(stops()[0]);
      expect(useAppStore.getState().activeFileId).toBe("f22");
      expect(grid.querySelectorAll("[role=row][tabindex='-1']").length).toBeGreaterThan(0);
    });

    it("keeps the focused row drawn at its own place while the view is scrolled far away, and Down goes on from it", async () => {
      const user = userEvent.setup();
      const { stops, stopAt } = await longList();
      stops()[0].focus();
      await user.keyboard("{PageDown}");
      expect(stopAt()).toEqual(["13"]);
      const body = at(".file-table-body")!;
      body.getBoundingClientRect = () => ({ top: -61 * 1500 }) as DOMRect;
      act(() => {
        at(".file-main")!.dispatchEvent(new Event("scroll"));
      });
      expect(body.querySelector(".file-row[data-index='1500']")).not.toBeNull();
      expect(active()).toBe(stops()[0]);
      expect(active().style.top).toBe(`${11 * 61}px`);
      await user.keyboard("{ArrowDown}");
      expect(stopAt()).toEqual(["14"]);
      expect(stops()).toEqual([active()]);
    });
  });

  it("opens a focused row with Enter, ticks it with Space and moves between rows with the arrows", async () => {
    const user = userEvent.setup();
    await renderApp({ files: list });
    const rows = [...document.querySelectorAll<HTMLElement>(".file-row")];
    expect(rows.map((r) => r.tabIndex)).toEqual([0, -1, -1]);
    screen.getByLabelText("过滤文件").focus();
    // The select-all box, then the first row.
    await user.tab();
    await user.tab();
    expect(active()).toBe(rows[0]);
    await user.keyboard("{Enter}");
    expect(useAppStore.getState().activeFileId).toBe("a");
    expect(document.querySelector(".inspector-file strong")!.textContent).toBe("alpha.docx");

    await user.keyboard("{ArrowDown}{ArrowDown}");
    expect(active()).toBe(rows[2]);
    await user.keyboard("{ArrowDown}");
    expect(active()).toBe(rows[2]);
    await user.keyboard("{ArrowUp}");
    expect(active()).toBe(rows[1]);
    await user.keyboard(" ");
    expect(useAppStore.getState()).toMatchObject({ activeFileId: "b", selectedIds: ["b"] });

    // Keys on a row's checkbox stay with the checkbox.
    const box = screen.getByLabelText("选择 alpha.docx");
    box.focus();
    await user.keyboard(" ");
    await user.keyboard("{Enter}");
    expect(useAppStore.getState()).toMatchObject({ activeFileId: "b", selectedIds: ["b", "a"] });
  });

  it("makes the table one Tab stop: Home and End reach its ends, Tab goes on to the inspector", async () => {
    const user = userEvent.setup();
    await renderApp({ files: list });
    const rows = [...document.querySelectorAll<HTMLElement>(".file-row")];
    expect(screen.getByLabelText("选择 alpha.docx").tabIndex).toBe(-1);
    rows[0].focus();
    await user.keyboard("{End}");
    expect(active()).toBe(rows[2]);
    await user.keyboard("{Home}");
    expect(active()).toBe(rows[0]);
    expect(useAppStore.getState().activeFileId).toBe("a");
    await user.tab();
    expect(active()).toBe(button("关闭详情"));
    await user.tab({ shift: true });
    expect(active()).toBe(rows[0]);
    shiftTab(rows[0]);
    expect(active()).toBe(document.querySelector(".check-head input"));
  });
});
