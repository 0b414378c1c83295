import { describe, expect, it } from "vitest";
import { BRIDGE_MISSING_MESSAGE, createCommandClient, mapBridgeMissing, toErrorMessage } from "./client";
import { FakeBridge } from "../test/fakeBridge";
import { settings } from "../test/records";

describe("command client", () => {
  const s = settings();
  const cases: Array<[string, (c: ReturnType<typeof createCommandClient>) => Promise<unknown>, string, unknown]> = [
    ["listWorkspaces", (c) => c.listWorkspaces(), "list_workspaces", undefined],
    ["createWorkspace", (c) => c.createWorkspace("项目"), "create_workspace", { name: "项目" }],
    ["setWorkspaceFolder", (c) => c.setWorkspaceFolder("w", "/x"), "set_workspace_folder", { workspaceId: "w", rootPath: "/x" }],
    [
      "setWorkspaceNamingTemplate",
      (c) => c.setWorkspaceNamingTemplate("w", "{project}"),
      "set_workspace_naming_template",
      { workspaceId: "w", template: "{project}" },
    ],
    ["createDemoWorkspace", (c) => c.createDemoWorkspace(), "create_demo_workspace", undefined],
    ["scanDirectory", (c) => c.scanDirectory("w"), "scan_directory", { workspaceId: "w" }],
    ["listFiles", (c) => c.listFiles("w"), "list_files", { workspaceId: "w" }],
    ["analyzeFiles", (c) => c.analyzeFiles("w", ["a", "b"]), "analyze_files", { workspaceId: "w", fileIds: ["a", "b"] }],
    ["updateAnalysis", (c) => c.updateAnalysis("f", { title: "" }), "update_analysis", { fileId: "f", patch: { title: "" } }],
    [
      "previewTransaction",
      (c) => c.previewTransaction("w", ["a"], false),
      "preview_transaction",
      { workspaceId: "w", fileIds: ["a"], moveFiles: false },
    ],
    ["executeTransaction", (c) => c.executeTransaction("w", "p"), "execute_transaction", { workspaceId: "w", previewId: "p" }],
    ["undoLastTransaction", (c) => c.undoLastTransaction("w"), "undo_last_transaction", { workspaceId: "w" }],
    ["listActivity with id", (c) => c.listActivity("w"), "list_activity", { workspaceId: "w" }],
    ["listActivity without id", (c) => c.listActivity(), "list_activity", {}],
    ["listActivity with null", (c) => c.listActivity(null), "list_activity", {}],
    ["getSettings", (c) => c.getSettings(), "get_settings", undefined],
    ["saveSettings", (c) => c.saveSettings(s), "save_settings", { settings: s }],
    ["cancelJob", (c) => c.cancelJob(), "cancel_job", undefined],
  ];

  it.each(cases)("%s invokes its command with exactly its arguments", async (_name, run, cmd, args) => {
    const bridge = new FakeBridge();
    const client = createCommandClient(() => bridge);
    const answer = { ok: cmd };
    bridge.respond(cmd, () => answer);
    await expect(run(client)).resolves.toBe(answer);
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0].cmd).toBe(cmd);
    expect(bridge.calls[0].args).toStrictEqual(args);
    if (cmd === "list_activity" && !("workspaceId" in (args as object))) {
      expect(JSON.stringify(bridge.calls[0].args)).toBe("{}");
    }
  });

  it("passes the command's failure value through unchanged", async () => {
    const bridge = new FakeBridge().respond("scan_directory", () => {
      throw "已有扫描或分析任务正在运行。";
    });
    const client = createCommandClient(() => bridge);
    await expect(client.scanDirectory("w")).rejects.toBe("已有扫描或分析任务正在运行。");
  });

  it("opens the folder picker and gives the path, or null when cancelled", async () => {
    const bridge = new FakeBridge();
    const client = createCommandClient(() => bridge);
    const answers: unknown[] = ["/home/u/docs", null, undefined, ["/a"]];
    const results: unknown[] = [];
    for (const a of answers) {
      bridge.respond("plugin:dialog|open", () => a);
      results.push(await client.chooseDirectory());
    }
    expect(results).toEqual(["/home/u/docs", null, null, null]);
    expect(bridge.calls[0].args).toStrictEqual({
      options: { directory: true, multiple: false, title: "选择工作区文件夹" },
    });
  });

  it("subscribes to the progress event and hands each payload on", async () => {
    const bridge = new FakeBridge();
    const client = createCommandClient(() => bridge);
    const seen: unknown[] = [];
    const stop = await client.onProgress((p) => seen.push(p));
    bridge.emit("quorvane-progress", { phase: "scan", current: 1, total: 3 });
    stop();
    bridge.emit("quorvane-progress", { phase: "scan", current: 2, total: 3 });
    expect(seen).toEqual([{ phase: "scan", current: 1, total: 3 }]);
  });

  it("fails every call without the bridge, with a text that maps to the fixed message", async () => {
    const client = createCommandClient(() => undefined);
    for (const run of [() => client.listWorkspaces(), () => client.onProgress(() => {}), () => client.chooseDirectory()]) {
      const failure = await run().then(
        () => null,
        (e: unknown) => e,
      );
      expect(toErrorMessage(failure)).toBe(BRIDGE_MISSING_MESSAGE);
    }
  });

  it("turns a bridge that throws into a failed call", async () => {
    const bridge = new FakeBridge();
    bridge.invoke = () => {
      throw new Error("boom");
    };
    await expect(createCommandClient(() => bridge).cancelJob()).rejects.toThrow("boom");
  });
});

describe("toErrorMessage", () => {
  it.each<[string, unknown, string]>([
    ["a text", "Workspace 不存在。", "Workspace 不存在。"],
    ["an empty text", "", ""],
    ["an Error", new Error("磁盘已满"), "磁盘已满"],
    ["a TypeError", new TypeError("x is not a function"), "x is not a function"],
    ["an object with message", { message: "消息" , error: "错误"}, "消息"],
    ["an object with error only", { error: "错误" }, "错误"],
    ["a non-text message falls to error", { message: 5, error: "错误" }, "错误"],
    ["an object with neither", { code: 1 }, "操作失败，请重试。"],
    ["null", null, "操作失败，请重试。"],
    ["undefined", undefined, "操作失败，请重试。"],
    ["a number", 42, "操作失败，请重试。"],
    ["the shell's refusal", "Command foo not found", "Command foo not found"],
    ["a text naming the bridge", "window.__QUORVANE_IPC__ is undefined", BRIDGE_MISSING_MESSAGE],
    ["an Error naming the bridge", new TypeError("Cannot read properties of undefined (reading '__QUORVANE_IPC__')"), BRIDGE_MISSING_MESSAGE],
    ["an object naming the bridge", { error: "no __QUORVANE_IPC__" }, BRIDGE_MISSING_MESSAGE],
  ])("%s", (_name, value, expected) => {
    expect(toErrorMessage(value)).toBe(expected);
  });

  it("starts the missing-bridge message with its fixed first sentence", () => {
    expect(mapBridgeMissing("__QUORVANE_IPC__")).toMatch(/^桌面后端不可用。.+/);
    expect(mapBridgeMissing("其他")).toBe("其他");
  });
});
