import { describe, expect, it } from "vitest";
import { analyzedFileIds, formatDate, formatSize, mergeDraft, previewSummary, relativePath } from "./format";
import { file, item, preview } from "../test/records";

describe("formatSize", () => {
  it.each<[unknown, string]>([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [5 * 1024 ** 3, "5120.0 MB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [Number.POSITIVE_INFINITY, "—"],
    ["12", "—"],
    [null, "—"],
  ])("%s → %s", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatDate", () => {
  it("gives the dash for nothing and keeps a text that is no date", () => {
    expect(formatDate(null)).toBe("—");
    expect(formatDate("")).toBe("—");
    expect(formatDate("昨天")).toBe("昨天");
  });

  it("formats an instant in local time for zh-CN", () => {
    const text = "2026-03-04T05:06:07.5+00:00";
    const expected = new Intl.DateTimeFormat("zh-CN", { dateStyle: "medium", timeStyle: "short" }).format(
      new Date(Date.UTC(2026, 2, 4, 5, 6, 7, 500)),
    );
    expect(formatDate(text)).toBe(expected);
  });
});

describe("relativePath", () => {
  it.each<[string, string | null, string]>([
    ["C:\\Docs\\A\\b.pdf", "c:\\docs\\", "A/b.pdf"],
    ["C:\\Docs\\A\\b.pdf", "C:\\Doc", "C:\\Docs\\A\\b.pdf"],
    ["C:\\Docs", "C:\\Docs", "C:\\Docs"],
    ["C:\\Docs\\b.pdf", "", "C:\\Docs\\b.pdf"],
    ["C:\\Docs\\b.pdf", null, "C:\\Docs\\b.pdf"],
    ["/home/u/Docs/Sub/x.txt", "/home/u/docs", "Sub/x.txt"],
    ["/home/u/Docs/x.txt", "/home/u/Docs/", "x.txt"],
    ["/home/u/Other/x.txt", "/home/u/Docs", "/home/u/Other/x.txt"],
  ])("%s under %s → %s", (path, root, expected) => {
    expect(relativePath(path, root)).toBe(expected);
  });
});

describe("record helpers", () => {
  it("mergeDraft lays the draft over the analysis, and gives null without analysis", () => {
    const analysed = file("a", { analysed: true });
    expect(mergeDraft(analysed, { title: "新标题", suggestedFolder: "" })).toMatchObject({
      title: "新标题",
      suggestedFolder: "",
      detectedProject: "无人机",
    });
    expect(mergeDraft(analysed, undefined)).toEqual(analysed.analysis);
    expect(mergeDraft(file("b"), { title: "x" })).toBeNull();
  });

  it("analyzedFileIds keeps analysed files that are not missing, in list order", () => {
    const list = [
      file("c", { analysed: true }),
      file("a"),
      file("b", { analysed: true, status: "missing" }),
      file("d", { analysed: true, status: "organized" }),
    ];
    expect(analyzedFileIds(list)).toEqual(["c", "d"]);
  });

  it("previewSummary counts operations, conflicts and unchanged items", () => {
    expect(previewSummary(preview([]))).toEqual({ total: 0, operations: 0, conflicts: 0, unchanged: 0 });
    const p = preview([
      item("a", "RENAME"),
      item("b", "MOVE"),
      item("c", "RENAME_MOVE"),
      item("d", "NO_CHANGE"),
      item("e", "CONFLICT"),
    ]);
    expect(previewSummary(p)).toEqual({ total: 5, operations: 3, conflicts: 1, unchanged: 1 });
  });
});
