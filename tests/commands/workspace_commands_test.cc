/*
 * Drives the workspace commands through the fixture's JSON command interface and checks each reply
 * against what the store holds. WorkspaceCommandsTest adds three helpers: ok_json parses a
 * successful reply, create makes a workspace and returns its id, and fail expects a refusal and
 * returns its text. Tests set up state either through commands or directly on the store while
 * holding its lock. They then compare command bodies with rows serialized from the database, so a
 * reply and its stored form must match byte for byte.
 */
#include "commands/workspace_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_fixture.h"
#include "database/queries.h"
#include "records/json.h"

namespace quorvane {
namespace {

using nlohmann::json;
using testing::CommandFixture;

class WorkspaceCommandsTest : public CommandFixture {
 protected:
  // Parses the body of a command that ok_body requires to succeed, so that tests can index its
  // fields.
  json ok_json(std::string_view command, std::string_view args) { return json::parse(ok_body(command, args)); }

  std::string create(const std::string& name_json) {
    return ok_json("create_workspace", R"({"name":)" + name_json + "}")["id"];
  }

  // Records a non-fatal failure if the command succeeds instead. It still returns the body so the
  // test can compare the refusal text.
  std::string fail(std::string_view command, std::string_view args) {
    CommandReply r = call(command, args);
    EXPECT_FALSE(r.ok) << command << " " << args << " answered " << r.body;
    return r.body;
  }
};

// Used for the name bound. 80 copies of a CJK character are accepted, although they take 240 bytes
// in UTF-8, while 81 ASCII letters are refused. The limit therefore counts characters, not bytes.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Leading and trailing tabs, newlines and ideographic spaces are trimmed, while the double space
// inside the name stays.
TEST_F(WorkspaceCommandsTest, CreateWorkspaceTrimsChecksAndLogs) {
  const std::string body = ok_body("create_workspace", R"({"name":"\t\u3000 Alpha  Beta \u3000\n"})");
  const json w = json::parse(body);
  {
    auto guard = store.lock();
    // Reads the row back under the store lock; the command must have answered with exactly its
    // serialized form.
    Result<Workspace> stored = get_workspace(guard.db(), w["id"].get<std::string>());
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(body, to_json(serialize_workspace, *stored));
  }
  EXPECT_EQ(w["name"], "Alpha  Beta");
  EXPECT_TRUE(w["rootPath"].is_null());
  EXPECT_EQ(w["namingTemplate"], default_settings().defaultNamingTemplate);
  EXPECT_EQ(w["isDemo"], false);

  // Creation writes exactly one activity entry, tied to the new workspace.
  const json log = ok_json("list_activity", "{}");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["workspaceId"], w["id"]);
  EXPECT_EQ(log[0]["kind"], "workspace");
  EXPECT_EQ(log[0]["message"], "创建 Workspace。");

  // The template comes from the settings as they are at creation.
  Settings s = default_settings();
  s.defaultNamingTemplate = "{title}-{date}";
  {
    auto guard = store.lock();
    ASSERT_TRUE(store_settings(guard.db(), s).ok());
  }
  EXPECT_EQ(ok_json("create_workspace", R"({"name":"Same"})")["namingTemplate"], "{title}-{date}");
  // Names need not be unique.
  ok_body("create_workspace", R"({"name":"Same"})");

  const std::string refused = "Workspace 名称应为 1–80 个字符。";
  // A name of only whitespace trims to empty and gets the same length message as a name that is
  // too long.
  EXPECT_EQ(fail("create_workspace", R"({"name":" \u3000\t"})"), refused);
  EXPECT_EQ(fail("create_workspace", R"({"name":")" + repeat("a", 81) + "\"}"), refused);
  EXPECT_EQ(ok_json("create_workspace", R"({"name":")" + repeat("档", 80) + "\"}")["name"], repeat("档", 80));
  // Four rows remain: the first workspace, the two named Same and the 80-character one. Refused
  // names leave no row.
  EXPECT_EQ(ok_json("list_workspaces", "{}").size(), 4u);
}

TEST_F(WorkspaceCommandsTest, ListWorkspacesNewestFirst) {
  // An empty store lists as an empty JSON array.
  EXPECT_EQ(ok_body("list_workspaces", "{}"), "[]");
  const std::string first = create(R"("First")");
  const std::string second = create(R"("Second")");
  const json list = ok_json("list_workspaces", "{}");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_EQ(list[1]["id"], first);
}

TEST_F(WorkspaceCommandsTest, ListActivityOfOneWorkspaceOrOfEverything) {
  const std::string a = create(R"("A")");
  const std::string b = create(R"("B")");
  {
    auto guard = store.lock();
    // Adds an entry with no workspace, so it shows in the full log but not in any per-workspace
    // log.
    ASSERT_TRUE(insert_activity(guard.db(), std::nullopt, "settings", "更新应用设置。").ok());
  }
  const json all = ok_json("list_activity", "{}");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["workspaceId"], nullptr);  // newest first
  // An explicit null workspaceId means the same as leaving it out: every entry.
  EXPECT_EQ(ok_json("list_activity", R"({"workspaceId":null})"), all);

  const json of_a = ok_json("list_activity", R"({"workspaceId":")" + a + "\"}");
  ASSERT_EQ(of_a.size(), 1u);
  EXPECT_EQ(of_a[0]["workspaceId"], a);
  // An unknown id is not an error for this listing; it just matches nothing.
  EXPECT_EQ(ok_body("list_activity", R"({"workspaceId":"no-such-workspace"})"), "[]");

  // Adding 205 entries brings the total to 208, past the listing cap of 200. Workspace A's single,
  // older entry is still found when filtering, so the cap applies after the filter.
  for (int i = 0; i < 205; ++i) {
    auto guard = store.lock();
    ASSERT_TRUE(insert_activity(guard.db(), b, "scan", "扫描").ok());
  }
  EXPECT_EQ(ok_json("list_activity", "{}").size(), 200u);
  EXPECT_EQ(ok_json("list_activity", R"({"workspaceId":")" + a + "\"}").size(), 1u);
}

TEST_F(WorkspaceCommandsTest, ListFilesLeavesOutMissingFilesAndOrdersByNameIgnoringCase) {
  testing::TempDir folder;
  for (const char* name : {"banana.txt", "Apple.txt", "cherry.txt", "Bob.pdf"}) folder.write(name, name);
  std::string id;
  {
    auto guard = store.lock();
    // Inserted directly with a root path, because create_workspace leaves the root null.
    id = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
  }
  EXPECT_EQ(fail("list_files", R"({"workspaceId":"no-such-workspace"})"), "Workspace 不存在。");
  // Before any scan the index is empty, and the listing answers [] rather than failing.
  EXPECT_EQ(ok_body("list_files", R"({"workspaceId":")" + id + "\"}"), "[]");

  ok_body("scan_directory", R"({"workspaceId":")" + id + "\"}");
  // Marks one indexed file missing directly in the table; the listing must then leave it out.
  store.exec("UPDATE files SET status='missing' WHERE name='cherry.txt'");
  const std::string body = ok_body("list_files", R"({"workspaceId":")" + id + "\"}");
  std::vector<std::string> names;
  for (const auto& f : json::parse(body)) names.push_back(f["name"]);
  // Names sort ignoring case: Apple, banana, Bob. A byte-wise sort would put both capitalised
  // names first.
  EXPECT_EQ(names, (std::vector<std::string>{"Apple.txt", "banana.txt", "Bob.pdf"}));
  auto guard = store.lock();
  std::string expected;
  // The command body must equal the query result serialized as an array.
  serialize_array(expected, *load_workspace_files(guard.db(), id), serialize_file_record);
  EXPECT_EQ(body, expected);
}

TEST_F(WorkspaceCommandsTest, PreviewTransactionAnswersAndStoresThePreviewConflictsIncluded) {
  testing::TempDir folder;
  folder.write("alpha.txt", "Alpha project plan");
  folder.write("beta.txt", "Beta notes");
  std::string id;
  {
    auto guard = store.lock();
    id = insert_workspace(guard.db(), "W", folder.path().string(), false)->id;
  }
  const std::string ws = R"({"workspaceId":")" + id + "\"";
  const json files = json::parse(ok_body("scan_directory", ws + "}"))["files"];
  ASSERT_EQ(files.size(), 2u);
  const std::string alpha = files[0]["id"], beta = files[1]["id"];
  // Only alpha is analysed, so previewing beta must produce a conflict.
  ok_body("analyze_files", ws + R"(,"fileIds":[")" + alpha + "\"]}");

  // beta is requested before alpha, and the items come back in that requested order.
  const std::string body =
      ok_body("preview_transaction", ws + R"(,"fileIds":[")" + beta + R"(",")" + alpha + R"("],"moveFiles":false})");
  const json preview = json::parse(body);
  ASSERT_EQ(preview["items"].size(), 2u);
  EXPECT_EQ(preview["items"][0]["fileId"], beta);
  EXPECT_EQ(preview["items"][0]["kind"], "CONFLICT");
  EXPECT_EQ(preview["items"][0]["message"], "文件尚未分析。");
  EXPECT_EQ(preview["items"][1]["fileId"], alpha);
  EXPECT_EQ(preview["conflictCount"], 1);
  {
    auto guard = store.lock();
    // The stored payload is parsed back, and its public part must serialize to exactly the reply.
    Result<std::string> payload = query_single_text(guard.db(), "SELECT payload FROM previews WHERE id=?1",
                                                    preview["previewId"].get<std::string>());
    ASSERT_TRUE(payload.ok()) << payload.message();
    Result<StoredPreview> stored = visit_stored_preview_json(*payload);
    ASSERT_TRUE(stored.ok()) << stored.message();
    EXPECT_EQ(body, to_json(serialize_preview, stored->publicPreview));
  }

  // An empty selection, a repeated id and an unknown workspace are each refused with their own
  // message.
  EXPECT_EQ(fail("preview_transaction", ws + R"(,"fileIds":[],"moveFiles":true})"), "请先选择至少一个文件。");
  EXPECT_EQ(fail("preview_transaction", ws + R"(,"fileIds":[")" + alpha + R"(",")" + alpha + R"("],"moveFiles":true})"),
            "选择列表包含重复文件。");
  EXPECT_EQ(fail("preview_transaction", R"({"workspaceId":"nope","fileIds":["x"],"moveFiles":true})"),
            "Workspace 不存在。");
}

TEST_F(WorkspaceCommandsTest, AListingFailsWithTheDatabaseTextAlone) {
  // With the activity table gone, the listing's reply is the SQLite error text with no prefix
  // added.
  store.exec("DROP TABLE activity");
  EXPECT_EQ(fail("list_activity", "{}"), "no such table: activity");
  // The workspace row stays when the activity entry cannot be written.
  EXPECT_EQ(fail("create_workspace", R"({"name":"Kept"})"), "no such table: activity");
  EXPECT_EQ(ok_json("list_workspaces", "{}")[0]["name"], "Kept");
}

}  // namespace
}  // namespace quorvane
