import { describe, expect, it } from "vitest";
import { activityIcon, progressPercent, progressText, statusBadge, typeLabel, versionGroup, visibleFiles } from "./view";
import { analysis, file } from "../test/records";

describe("statusBadge", () => {
  it.each<[string, Parameters<typeof file>[1], string, string]>([
    ["missing wins over everything", { status: "missing", analysed: true, extractError: "坏" }, "源文件不存在", "red"],
    ["organized", { status: "organized", analysed: true }, "已整理", "green"],
    ["extraction error", { status: "parse_failed", extractError: "无法读取 PDF", analysed: true }, "解析失败", "red"],
    ["unanalysed with an extraction error", { status: "unanalysed", extractError: "旧错误" }, "解析失败", "red"],
    ["same name, no folder", { status: "no_change", analysis: analysis("a", { suggestedName: "a.docx", suggestedFolder: "" }) }, "无需修改", "muted"],
    ["same name with a folder", { status: "no_change", analysis: analysis("a", { suggestedName: "a.docx", suggestedFolder: "归档" }) }, "已有建议", "green"],
    ["unanalysed status but an analysis", { status: "unanalysed", analysed: true }, "已有建议", "green"],
    ["an empty extraction error is no error", { status: "suggested", extractError: "", analysed: true }, "已有建议", "green"],
    ["no analysis", { status: "unanalysed" }, "未分析", "muted"],
  ])("%s", (_name, extra, label, tone) => {
    expect(statusBadge(file("a", extra))).toEqual({ label, tone });
  });

  it("typeLabel names the four kinds and FILE otherwise", () => {
    expect(["docx", "PDF", ".pptx", "txt", "md", ""].map((extension) => typeLabel({ extension }))).toEqual([
      "DOCX",
      "PDF",
      "PPTX",
      "TXT",
      "FILE",
      "FILE",
    ]);
  });
});

describe("visibleFiles", () => {
  const list = [
    file("a", { name: "Alpha.docx", path: "/Root/Deep/Alpha.docx", analysed: true }),
    file("b", { name: "beta.pdf", duplicateOf: "a" }),
    file("c", { name: "gamma.txt", extractError: "编码无法识别" }),
  ];
  const ids = (filter: string, search: string) => visibleFiles(list, filter, search).map((f) => f.id);

  it("filters by analysis, duplicate and failure", () => {
    expect(ids("all", "")).toEqual(["a", "b", "c"]);
    expect(ids("suggested", "")).toEqual(["a"]);
    expect(ids("duplicate", "")).toEqual(["b"]);
    expect(ids("failed", "")).toEqual(["c"]);
  });

  it("searches name, full path and analysis fields, ignoring case and surrounding blanks", () => {
    expect(ids("all", "  BETA ")).toEqual(["b"]);
    expect(ids("all", "root/deep")).toEqual(["a"]);
    expect(ids("all", "无人机")).toEqual(["a"]);
    expect(ids("all", "需求")).toEqual(["a"]);
    expect(ids("duplicate", "alpha")).toEqual([]);
    expect(ids("all", "   ")).toEqual(["a", "b", "c"]);
  });
});

describe("small view rules", () => {
  it("shows progress with and without a total", () => {
    expect(progressText({ phase: "scan", current: 0, total: 0 })).toBe("正在扫描 0");
    expect(progressText({ phase: "extract", current: 3, total: 8 })).toBe("正在解析文档 3 / 8");
    expect(progressText({ phase: "analyze", current: 1, total: 2 })).toBe("正在分析 1 / 2");
    expect(progressPercent({ phase: "scan", current: 0, total: 0 })).toBe(15);
    expect(progressPercent({ phase: "scan", current: 9, total: 4 })).toBe(100);
  });

  it("picks the activity icon by kind", () => {
    expect(["undo", "scan", "analyze", "workspace", "rule", "settings", "demo", "organize", "SCAN_X"].map(activityIcon)).toEqual([
      "undo",
      "refresh",
      "spark",
      "check",
      "check",
      "check",
      "check",
      "check",
      "refresh",
    ]);
  });

  it("groups versions by stored project and type, sorted by time then name", () => {
    const list = [
      file("late", { analysed: true, modifiedAt: "2026-03-01T00:00:00+00:00" }),
      file("b", { analysed: true, modifiedAt: "2026-01-01T00:00:00+00:00" }),
      file("a", { analysed: true, modifiedAt: "2026-01-01T00:00:00+00:00" }),
      file("gone", { analysed: true, status: "missing" }),
      file("other", { analysis: analysis("other", { detectedProject: "别的" }) }),
      file("none"),
    ];
    expect(versionGroup(list, list[0].analysis).map((f) => f.id)).toEqual(["a", "b", "late"]);
    expect(versionGroup(list, null)).toEqual([]);
  });
});
