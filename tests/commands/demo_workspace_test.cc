/*
 * Tests the built-in demo fixture table and the command that copies it into a fresh workspace
 * folder. The first tests check the raw bytes. The ZIP helpers walk the local headers and the
 * central directory of the Office packages, the PDF test follows its cross-reference table, and
 * the text file and JSON marker are compared literally; each is also read back through the
 * program's extractors. The DemoWorkspaceTest fixture then runs create_demo_workspace against the
 * store from CommandTest. It checks the folder under the data directory, the workspace row and the
 * activity log. It checks how failures of the folder, the store lock and the activity insert are
 * answered. Last, it checks that the scan and analysis jobs classify all six documents.
 */
#include "commands/demo_workspace.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/command_test.h"
#include "commands/demo_files.h"
#include "jobs/analysis_job.h"
#include "jobs/scan_job.h"
#include "parsers/extract.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::CommandTest;

// The six documents in the order demo_files() lists them; the marker's "files" array must equal
// this same list.
const std::vector<std::string> kDocuments = {"项目书.docx",   "项目书修改版.docx", "项目书最终版2.docx",
                                             "答辩ppt.pptx", "老师意见.txt",       "README.pdf"};

// Linear search of demo_files() by exact name. An unknown name records a non-fatal failure and
// answers an empty string, so the caller's later checks fail instead of crashing.
std::string demo_bytes(std::string_view name) {
  for (const DemoFile& f : demo_files()) {
    if (f.name == name) return std::string(f.bytes);
  }
  ADD_FAILURE() << "no demo file " << name;
  return {};
}

// Reads n bytes starting at `at` as a little-endian unsigned integer, building from the highest
// byte down: the bytes 0x50 0x4b 0x03 0x04 give 0x04034b50. b.at throws std::out_of_range past the
// end, which gtest reports as an error.
std::uint32_t le(const std::string& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The entry names of an archive's local headers, in file order, each checked for its fixed form.
std::vector<std::string> local_entries(const std::string& zip) {
  std::vector<std::string> names;
  std::size_t at = 0;
  // 0x04034b50 is the ZIP local file header signature, so the loop stops at the first four bytes
  // that do not start another entry.
  while (le(zip, at, 4) == 0x04034b50) {
    EXPECT_EQ(le(zip, at + 4, 2), 20u);       // version needed 2.0
    EXPECT_EQ(le(zip, at + 6, 2), 0x0800u);   // UTF-8 names, no data descriptor
    EXPECT_EQ(le(zip, at + 8, 2), 0u);        // stored
    EXPECT_EQ(le(zip, at + 10, 2), 0x6000u);  // 12:00:00
    EXPECT_EQ(le(zip, at + 12, 2), 0x5D3Au);  // 2026-09-26
    // The compressed size at offset 18 must equal the uncompressed size at offset 22, as a stored
    // entry needs.
    EXPECT_EQ(le(zip, at + 18, 4), le(zip, at + 22, 4));
    EXPECT_EQ(le(zip, at + 28, 2), 0u);  // no extra field
    // The name length sits at offset 26, and the name itself follows the 30-byte fixed header.
    const std::size_t name_len = le(zip, at + 26, 2);
    names.push_back(zip.substr(at + 30, name_len));
    // The next header follows this entry's name and data, with no extra field since that length
    // was checked to be zero. For example, a 19-byte name with 500 bytes of data moves `at`
    // forward by 30 + 19 + 500 = 549.
    at += 30 + name_len + le(zip, at + 18, 4);
  }
  // 0x02014b50 is the central directory header signature, so no bytes may sit between the last
  // entry and the directory.
  EXPECT_EQ(le(zip, at, 4), 0x02014b50u) << "central directory right after the entries";
  return names;
}

// Entry names in central-directory order and the texts our extractor reads from the archive.
struct ZipView {
  std::vector<std::string> names;
  std::string text;
};

// Writes the bytes to a temporary file named f.<ext> and opens it with libzip's consistency check.
// Each part is read through read_zip_part, then extract_text runs on the same path. A failed open
// records libzip's error code and answers an empty view.
ZipView read_zip(const std::string& bytes, const std::string& ext) {
  testing::TempDir dir;
  const fs::path path = dir.write("f." + ext, bytes);
  ZipView view;
  int err = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(archive, nullptr) << err;
  if (archive == nullptr) return view;
  // Only the ZIP reader's own checks: no file descriptor or directory of ours.
  const ZipArchive owned{std::unique_ptr<zip_t, ZipArchive::Discard>(archive), -1, 0, std::nullopt};
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    // ZIP_FL_ENC_RAW answers the name bytes as stored, without libzip's encoding guess, so they
    // compare byte for byte with the expected UTF-8 names.
    view.names.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW));
    // Every part is one line of UTF-8 XML after its declaration.
    Result<std::string> part = read_zip_part(owned, view.names.back());
    EXPECT_TRUE(part.ok()) << view.names.back();
    if (!part.ok()) continue;
    // rfind starting at position 0 can only match at the very start, so this is a prefix test; a
    // miss answers npos, which never equals 0.
    EXPECT_EQ(part->rfind(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><)", 0), 0u) << view.names.back();
    EXPECT_EQ(part->find('\n'), std::string::npos) << view.names.back();
  }
  // The text goes through the path-and-extension entry point, independent of the handle opened
  // above.
  Result<std::string> text = extract_text(path.string(), ext);
  EXPECT_TRUE(text.ok()) << text.message();
  if (text.ok()) view.text = *text;
  return view;
}

// The marker file must come after all six documents in the table.
TEST(DemoFiles, TableOrderWithTheMarkerLast) {
  std::vector<std::string> names;
  for (const DemoFile& f : demo_files()) names.emplace_back(f.name);
  std::vector<std::string> expected = kDocuments;
  expected.push_back(".quorvane-demo.json");
  EXPECT_EQ(names, expected);
}

// Each docx must hold exactly three stored parts, in the same order in the local headers and the
// central directory. Its extracted text is the shared heading lines followed by that version's own
// last paragraph, with no trailing newline. The pptx is checked the same way against its eleven
// parts.
TEST(DemoFiles, OfficePackagesAreStoredArchivesOfTheirParts) {
  const std::vector<std::string> docx_parts = {"[Content_Types].xml", "_rels/.rels", "word/document.xml"};
  const std::string head = "Quorvane DEMO TEST DATA\n社区绿地巡护协同服务平台\n全市高校创新实践邀请赛\n项目计划书\n";
  const std::map<std::string, std::string> last = {{"项目书.docx", "第一版：问题背景与实施计划。"},
                                                   {"项目书修改版.docx", "修改版：补充实施路径与项目预算。"},
                                                   {"项目书最终版2.docx", "最终版第二次修订：完善项目摘要。"}};
  // SCOPED_TRACE adds the file name to every failure raised inside this loop iteration.
  for (const auto& [name, paragraph] : last) {
    SCOPED_TRACE(name);
    const std::string bytes = demo_bytes(name);
    EXPECT_EQ(local_entries(bytes), docx_parts);
    ZipView view = read_zip(bytes, "docx");
    EXPECT_EQ(view.names, docx_parts);
    EXPECT_EQ(view.text, head + paragraph);
  }

  const std::vector<std::string> pptx_parts = {"[Content_Types].xml",
                                               "_rels/.rels",
                                               "ppt/presentation.xml",
                                               "ppt/_rels/presentation.xml.rels",
                                               "ppt/slides/slide1.xml",
                                               "ppt/slides/_rels/slide1.xml.rels",
                                               "ppt/slideLayouts/slideLayout1.xml",
                                               "ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                                               "ppt/slideMasters/slideMaster1.xml",
                                               "ppt/slideMasters/_rels/slideMaster1.xml.rels",
                                               "ppt/theme/theme1.xml"};
  const std::string pptx = demo_bytes("答辩ppt.pptx");
  EXPECT_EQ(local_entries(pptx), pptx_parts);
  ZipView view = read_zip(pptx, "pptx");
  EXPECT_EQ(view.names, pptx_parts);
  EXPECT_EQ(view.text, "Quorvane DEMO TEST DATA\n社区绿地巡护协同服务平台\n项目答辩汇报");
}

// Checks the PDF header and its binary comment line, LF-only line ends, the trailer, and that
// every xref entry points exactly at its object.
TEST(DemoFiles, PdfCrossReferenceOffsetsAreExact) {
  const std::string pdf = demo_bytes("README.pdf");
  ASSERT_EQ(pdf.rfind("%PDF-1.4\n%", 0), 0u);
  // Bytes 10 to 13 follow "%PDF-1.4\n%" and must all be above 127, which makes up the binary
  // comment line.
  for (int i = 10; i < 14; ++i) EXPECT_GT(static_cast<unsigned char>(pdf[static_cast<std::size_t>(i)]), 127);
  EXPECT_EQ(pdf.find('\r'), std::string::npos);

  const std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  // stoul parses the digits after "startxref\n" and stops at the newline that follows them.
  const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  // "xref\n0 6\n" is 9 bytes long, so the entries start at xref+9 and are exactly 20 bytes each;
  // entry 0 is the free-list head. For example, object 3's entry spans xref+69 to xref+88.
  ASSERT_EQ(pdf.compare(xref, 12, "xref\n0 6\n000"), 0);
  EXPECT_EQ(pdf.compare(xref + 9, 20, "0000000000 65535 f \n"), 0);
  for (int obj = 1; obj <= 5; ++obj) {
    const std::string entry = pdf.substr(xref + 9 + 20 * static_cast<std::size_t>(obj), 20);
    EXPECT_EQ(entry.substr(10), " 00000 n \n");
    // The first ten characters of an entry are a byte offset, which must land exactly on "<n> 0
    // obj\n".
    const std::size_t offset = std::stoul(entry.substr(0, 10));
    EXPECT_EQ(pdf.compare(offset, 8, std::to_string(obj) + " 0 obj\n"), 0) << "object " << obj;
  }
  EXPECT_NE(pdf.find("trailer\n<< /Size 6 /Root 1 0 R >>\n"), std::string::npos);
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");

  // The stream's length entry counts the bytes between "stream\n" and the line end before endstream.
  const std::size_t length_at = pdf.find("/Length ");
  // Adding 7 skips "stream\n". For example, if it starts at 100 and "\nendstream" starts at 150,
  // the data starts at 107 and /Length must read 43.
  const std::size_t data = pdf.find("stream\n", length_at) + 7;
  const std::size_t end = pdf.find("\nendstream", data);
  EXPECT_EQ(std::stoul(pdf.substr(length_at + 8)), end - data);

  testing::TempDir dir;
  Result<std::string> text = extract_text(dir.write("r.pdf", pdf).string(), "pdf");
  ASSERT_TRUE(text.ok()) << text.message();
  const std::string& t = *text;
  const std::size_t a = t.find("Quorvane DEMO TEST DATA");
  const std::size_t b = t.find("Project plan and presentation fixture.");
  const std::size_t c = t.find("This PDF contains selectable text. No OCR required.");
  // All three lines must be found, in this order, in the extracted text.
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << t;
}

// The text file is compared byte for byte. The marker is checked both for its literal layout
// (two-space indent, ending in "\n  ]\n}") and as parsed JSON.
TEST(DemoFiles, TextAndMarker) {
  EXPECT_EQ(demo_bytes("老师意见.txt"),
            "Quorvane DEMO TEST DATA\n社区绿地巡护协同服务平台\n老师意见：请在项目计划书中补充风险分析。\n");

  const std::string marker = demo_bytes(".quorvane-demo.json");
  EXPECT_EQ(marker.rfind("{\n  \"kind\": \"Quorvane demo fixtures\",\n  \"warning\": ", 0), 0u);
  EXPECT_NE(marker.find("  \"files\": [\n    \"项目书.docx\",\n"), std::string::npos);
  EXPECT_EQ(marker.substr(marker.size() - 6), "\n  ]\n}");
  // ordered_json keeps keys in document order, so the key list checks field order and not just
  // presence.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(marker);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "warning", "generatedBy", "files"}));
  EXPECT_EQ(j["warning"], "TEST DATA. Safe to analyze, rename, move and undo in Quorvane.");
  // generatedBy names a path relative to the directory three levels above this source file, and
  // that path must exist on disk.
  EXPECT_TRUE(fs::exists(fs::path(__FILE__).parent_path().parent_path().parent_path() / j["generatedBy"].get<std::string>()));
  EXPECT_EQ(j["files"].get<std::vector<std::string>>(), kDocuments);
}

// Adds demo_root(), the "demo-workspaces" folder under the app data directory, where each demo
// workspace folder is expected to be made.
class DemoWorkspaceTest : public CommandTest {
 protected:
  fs::path demo_root() const { return fs::path(store.state->dataDir) / "demo-workspaces"; }
};

// Two calls must give two distinct workspaces and folders. Both take the stored default naming
// template and hold exactly the demo files with their table bytes. Each call must leave one "demo"
// activity entry.
TEST_F(DemoWorkspaceTest, EachCallWritesANewFolderAndWorkspace) {
  {
    auto guard = store.lock();
    Settings s = *load_settings(guard.db());
    s.defaultNamingTemplate = "{title}-{version}";
    ASSERT_TRUE(store_settings(guard.db(), s).ok());
  }
  Result<Workspace> first = create_demo_workspace(state());
  // A running scan or analysis holds the job lock; the demo command never asks for it.
  std::optional<JobGuard> job = state().jobLock.try_lock();
  // The job lock is held during this second call, and the call still has to succeed.
  Result<Workspace> second = create_demo_workspace(state());
  job.reset();
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(second.ok()) << second.message();

  std::set<std::string> folders;
  for (const Workspace& w : {*first, *second}) {
    EXPECT_EQ(w.name, "演示 Workspace（测试数据）");
    EXPECT_TRUE(w.isDemo);
    EXPECT_EQ(w.namingTemplate, "{title}-{version}");
    ASSERT_TRUE(w.rootPath.has_value());
    const fs::path root(*w.rootPath);
    EXPECT_EQ(root.parent_path(), demo_root());
    const std::string leaf = root.filename().string();
    // The folder name is 36 characters long and differs from the workspace id, so it is a separate
    // new id.
    EXPECT_EQ(leaf.size(), 36u);
    EXPECT_NE(leaf, w.id);
    folders.insert(leaf);

    std::set<std::string> on_disk;
    for (const auto& entry : fs::directory_iterator(root)) on_disk.insert(entry.path().filename().string());
    std::set<std::string> expected(kDocuments.begin(), kDocuments.end());
    expected.insert(".quorvane-demo.json");
    EXPECT_EQ(on_disk, expected);
    for (const DemoFile& f : demo_files()) {
      EXPECT_EQ(testing::read_file(root / std::string(f.name)), f.bytes) << f.name;
    }
    // The stored row must report the same root path that the command answered.
    EXPECT_EQ(workspace(w.id).rootPath, w.rootPath);
  }
  EXPECT_NE(first->id, second->id);
  // Two distinct folder names show that each call wrote its own folder.
  EXPECT_EQ(folders.size(), 2u);

  std::vector<ActivityEntry> log = activity();
  int demo_entries = 0;
  for (const ActivityEntry& e : log) {
    if (e.kind != "demo") continue;
    ++demo_entries;
    EXPECT_EQ(e.message, "创建真实演示文件（仅测试数据）。");
    EXPECT_TRUE(e.workspaceId == first->id || e.workspaceId == second->id);
  }
  EXPECT_EQ(demo_entries, 2);
}

// A plain file at the demo root path makes directory creation fail with ENOTDIR. The answer
// carries that strerror text, and only the workspace CommandTest inserted remains.
TEST_F(DemoWorkspaceTest, AFileWhereTheDemoRootBelongsStopsBeforeAnyWorkspace) {
  fs::create_directories(store.state->dataDir);
  { std::ofstream(demo_root()) << "x"; }
  Result<Workspace> r = create_demo_workspace(state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), std::string("创建演示目录失败：") + std::strerror(ENOTDIR));
  auto guard = store.lock();
  EXPECT_EQ(load_workspaces(guard.db())->size(), 1u);
}

// With the store lock poisoned, the files are still written: exactly one new folder appears under
// the demo root, holding the marker, while the command answers the store-unavailable message.
TEST_F(DemoWorkspaceTest, StoreFailuresLeaveTheFilesWritten) {
  poison_store();
  Result<Workspace> poisoned = create_demo_workspace(state());
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.message(), "本地数据库暂时不可用。");
  std::vector<fs::path> written;
  for (const auto& entry : fs::directory_iterator(demo_root())) written.push_back(entry.path());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(fs::exists(written[0] / ".quorvane-demo.json"));
}

// The trigger from fail_on aborts the activity insert. The command answers the trigger's message,
// yet the demo workspace row is already stored, so there are two workspaces.
TEST_F(DemoWorkspaceTest, AFailedActivityEntryAnswersItsErrorButTheWorkspaceStays) {
  fail_on("INSERT", "activity", "no activity");
  Result<Workspace> r = create_demo_workspace(state());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "no activity");
  auto guard = store.lock();
  std::vector<Workspace> all = *load_workspaces(guard.db());
  ASSERT_EQ(all.size(), 2u);
  // The first row load_workspaces answers must be the demo workspace.
  EXPECT_TRUE(all[0].isDemo);
}

// Runs the scan and analysis jobs directly on the new folder. Six files are scanned although the
// folder holds seven, so the marker is not counted.
TEST_F(DemoWorkspaceTest, ScanAndAnalysisOfTheDemoFolder) {
  Result<Workspace> demo = create_demo_workspace(state());
  ASSERT_TRUE(demo.ok()) << demo.message();
  Result<ScanResult> scan = run_scan_job(store.state, AppHandle{}, demo->id);
  ASSERT_TRUE(scan.ok()) << scan.message();
  EXPECT_EQ(scan->scanned, 6u);
  EXPECT_TRUE(scan->warnings.empty());
  Result<AnalyzeResult> analysis = run_analysis_job(store.state, AppHandle{}, demo->id, std::nullopt);
  ASSERT_TRUE(analysis.ok()) << analysis.message();
  ASSERT_EQ(analysis->analyzed, 6u);

  struct Expected {
    std::string type;
    std::string title;
    std::string version;
  };
  // Every title comes from the shared first line of the documents, and the three docx versions
  // must come out as v1, v2 and v3.
  const std::map<std::string, Expected> expected = {
      {"项目书.docx", {"项目计划书", "Quorvane_DEMO_TEST_DATA", "v1"}},
      {"项目书修改版.docx", {"项目计划书", "Quorvane_DEMO_TEST_DATA", "v2"}},
      {"项目书最终版2.docx", {"项目计划书", "Quorvane_DEMO_TEST_DATA", "v3"}},
      {"答辩ppt.pptx", {"答辩演示", "Quorvane_DEMO_TEST_DATA", "v1"}},
      {"老师意见.txt", {"反馈意见", "Quorvane_DEMO_TEST_DATA", "v1"}},
      {"README.pdf", {"PDF资料", "Quorvane_DEMO_TEST_DATA", "v1"}},
  };
  std::map<std::string, Expected> got;
  for (const FileRecord& f : analysis->files) {
    ASSERT_TRUE(f.analysis.has_value()) << f.name;
    EXPECT_FALSE(f.extractError.has_value()) << f.name << ": " << f.extractError.value_or("");
    got[f.name] = {f.analysis->documentType, f.analysis->title, f.analysis->version};
  }
  // This size check catches missing names, since got[name] in the loop below would otherwise
  // quietly insert empty defaults.
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [name, want] : expected) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got[name].type, want.type);
    EXPECT_EQ(got[name].title, want.title);
    EXPECT_EQ(got[name].version, want.version);
  }
}

}  // namespace
}  // namespace quorvane
