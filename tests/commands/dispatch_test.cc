/*
 * Tests how the command dispatch answers, through CommandFixture's start, call and ok_body
 * helpers. It covers refusing arguments that fail to decode and answering names outside its table.
 * It also covers ignoring keys a command does not read and answering cancel_job. The last test
 * covers the order of argument decoding against a missing shared state. The expected refusals are
 * built by refusal() and missing(), whose text must match the dispatch's replies byte for byte.
 */
#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/command_fixture.h"
#include "database/queries.h"
#include "records/json.h"

namespace quorvane {
namespace {

using testing::CommandFixture;

// Adds nothing; every call goes through the base fixture.
class DispatchTest : public CommandFixture {};

// Wraps a reason in the fixed refusal form: refusal("name", "create_workspace", "x") gives
// "invalid args `name` for command `create_workspace`: x".
std::string refusal(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// The reason given for an absent key. A payload that is not a JSON object, such as ["W"] or 5, is
// answered with this same reason.
std::string missing(const std::string& key, const std::string& command) {
  return refusal(key, command, "command " + command + " missing required key " + key);
}

// Each case names a known command, so it must be handled, yet it must be answered with an error.
// Afterwards the store must show that no body ran.
TEST_F(DispatchTest, RefusesUndecodableArgumentsBeforeAnyBodyRuns) {
  // Malformed JSON and an empty payload are answered with this reason instead of a type error.
  const std::string bytes_reason = "command create_workspace expected a value for key name but the IPC call used a bytes payload";
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  } cases[] = {
      {"create_workspace", "{}", missing("name", "create_workspace")},
      {"create_workspace", "[\"W\"]", missing("name", "create_workspace")},
      {"create_workspace", "5", missing("name", "create_workspace")},
      {"create_workspace", R"({"name":null})", refusal("name", "create_workspace", "invalid type: null, expected a string")},
      {"create_workspace", R"({"name":)", refusal("name", "create_workspace", bytes_reason)},
      {"create_workspace", "", refusal("name", "create_workspace", bytes_reason)},
      {"set_workspace_folder", R"({"workspaceId":1,"rootPath":2})",
       refusal("workspaceId", "set_workspace_folder", "invalid type: integer `1`, expected a string")},
      {"set_workspace_folder", R"({"workspaceId":"w"})", missing("rootPath", "set_workspace_folder")},
      {"set_workspace_naming_template", R"({"workspaceId":"w","template":true})",
       refusal("template", "set_workspace_naming_template", "invalid type: boolean `true`, expected a string")},
      {"list_files", R"({"workspaceId":null})", refusal("workspaceId", "list_files", "invalid type: null, expected a string")},
      {"list_files", R"({"workspace_id":"w"})", missing("workspaceId", "list_files")},
      {"scan_directory", "{}", missing("workspaceId", "scan_directory")},
      {"analyze_files", R"({"fileIds":[]})", missing("workspaceId", "analyze_files")},
      {"analyze_files", R"({"workspaceId":"w","fileIds":"a"})",
       refusal("fileIds", "analyze_files", R"(invalid type: string "a", expected a sequence)")},
      {"analyze_files", R"({"workspaceId":"w","fileIds":["a",3]})",
       refusal("fileIds", "analyze_files", "invalid type: integer `3`, expected a string")},
      {"update_analysis", R"({"fileId":5,"patch":3})",
       refusal("fileId", "update_analysis", "invalid type: integer `5`, expected a string")},
      {"update_analysis", R"({"fileId":"f","patch":null})",
       refusal("patch", "update_analysis", "invalid type: null, expected struct AnalysisPatch")},
      // The first wrong member as sent is the one reported, not the first in key order.
      {"update_analysis", R"({"fileId":"f","patch":{"title":1,"detectedProject":2}})",
       refusal("patch", "update_analysis", "invalid type: integer `1`, expected a string")},
      {"preview_transaction", R"({"workspaceId":"w","fileIds":[]})", missing("moveFiles", "preview_transaction")},
      {"preview_transaction", R"({"workspaceId":"w","fileIds":null,"moveFiles":true})",
       refusal("fileIds", "preview_transaction", "invalid type: null, expected a sequence")},
      {"preview_transaction", R"({"workspaceId":"w","fileIds":["a"],"moveFiles":"yes"})",
       refusal("moveFiles", "preview_transaction", R"(invalid type: string "yes", expected a boolean)")},
      {"preview_transaction", R"({"workspaceId":"w","fileIds":["a"],"moveFiles":1})",
       refusal("moveFiles", "preview_transaction", "invalid type: integer `1`, expected a boolean")},
      {"execute_transaction", R"({"workspaceId":"w","previewId":null})",
       refusal("previewId", "execute_transaction", "invalid type: null, expected a string")},
      {"undo_last_transaction", R"({"workspaceId":[]})",
       refusal("workspaceId", "undo_last_transaction", "invalid type: sequence, expected a string")},
      {"list_activity", R"({"workspaceId":{"id":"w"}})",
       refusal("workspaceId", "list_activity", "invalid type: map, expected a string")},
      {"save_settings", R"({"setting":{}})", missing("settings", "save_settings")},
      {"save_settings", R"({"settings":{"theme":1,"aiProvider":2}})",
       refusal("settings", "save_settings", "invalid type: integer `1`, expected a string")},
      {"save_settings", R"({"settings":{"aiProvider":"heuristic"}})",
       refusal("settings", "save_settings", "missing field `apiEndpoint`")},
      {"save_settings", R"({"settings":[]})",
       refusal("settings", "save_settings", "invalid length 0, expected struct Settings with 9 elements")},
  };
  // `handled` is checked before get(), so the name lookup is judged apart from the reply.
  for (const auto& c : cases) {
    testing::PendingCall pending = start(c.command, c.args);
    EXPECT_TRUE(pending.handled) << c.command;
    CommandReply r = pending.get();
    EXPECT_FALSE(r.ok) << c.command << " " << c.args;
    EXPECT_EQ(r.body, c.expected) << c.command << " " << c.args;
  }
  // Nothing ran: no workspace, no activity, the settings as they were, the cancel flag untouched.
  EXPECT_EQ(ok_body("list_workspaces", "{}"), "[]");
  EXPECT_EQ(ok_body("list_activity", "{}"), "[]");
  // Comparing with the serialized defaults shows the stored settings were never overwritten.
  EXPECT_EQ(ok_body("get_settings", "{}"), to_json(serialize_settings, default_settings()));
  EXPECT_FALSE(store.state->cancelFlag.load());
}

// Names are matched exactly: case, spaces, camelCase, dashes and a trailing NUL byte all miss,
// since the last entry is "cancel_job" plus NUL, 11 bytes. Each miss answers "Command <name> not
// found" and leaves the cancel flag clear.
TEST_F(DispatchTest, NamesOutsideTheTableAreAnsweredNotFound) {
  const std::vector<std::string> names = {"List_workspaces", "list_workspaces ", " list_workspaces", "listWorkspaces",
                                          "cancelJob", "cancel-job", "", std::string("cancel_job\0", 11)};
  for (const std::string& name : names) {
    testing::PendingCall pending = start(name, "{}");
    EXPECT_FALSE(pending.handled) << name;
    CommandReply r = pending.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "Command " + name + " not found");
  }
  EXPECT_FALSE(store.state->cancelFlag.load());
}

// Commands that read no keys accept any payload, even text that is not JSON. Extra keys such as
// "state" or "app" are dropped before the body runs.
TEST_F(DispatchTest, KeysTheCommandDoesNotReadAreIgnored) {
  EXPECT_EQ(ok_body("list_workspaces", "not json at all"), "[]");
  EXPECT_EQ(ok_body("get_settings", "[1,2]"), to_json(serialize_settings, default_settings()));
  const std::string w = ok_body("create_workspace", R"({"name":"W","state":null,"app":7,"extra":{"a":[1]}})");
  const std::string id = nlohmann::json::parse(w)["id"];
  EXPECT_EQ(ok_body("list_files", R"({"workspaceId":")" + id + R"(","state":{"dataDir":"/"},"app":"x"})"), "[]");
  // The last of a repeated key is the one read.
  EXPECT_EQ(ok_body("list_files", R"({"workspaceId":5,"workspaceId":")" + id + R"("})"), "[]");
}

// cancel_job must answer "true" and set the flag for both a valid payload and an undecodable one.
TEST_F(DispatchTest, CancelJobSetsTheFlagAndAnswersTrueAlways) {
  for (int i = 0; i < 2; ++i) {
    testing::PendingCall pending = start("cancel_job", i == 0 ? "{}" : "garbage");
    EXPECT_TRUE(pending.handled);
    CommandReply r = pending.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "true");
    EXPECT_TRUE(store.state->cancelFlag.load());
  }
}

// start_with(nullptr, ...) dispatches with no shared state. Commands without keys fail on the
// state at once, create_workspace decodes its name first, and list_files and scan_directory report
// the state before their keys.
TEST_F(DispatchTest, WithoutSharedStateTheArgumentsAreStillDecodedInTableOrder) {
  const std::string no_state = "state not managed for field `state` on command `";
  struct Case {
    const char* command;
    const char* args;
    std::string expected;
  } cases[] = {
      {"list_workspaces", "{}", no_state + "list_workspaces`"},
      {"cancel_job", "{}", no_state + "cancel_job`"},
      // The keys come before the state here ...
      {"create_workspace", "{}", missing("name", "create_workspace")},
      {"create_workspace", R"({"name":"W"})", no_state + "create_workspace`"},
      // ... and after it here and in the long-running commands.
      {"list_files", "{}", no_state + "list_files`"},
      {"scan_directory", "{}", no_state + "scan_directory`"},
  };
  for (const auto& c : cases) {
    CommandReply r = start_with(nullptr, c.command, c.args).get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, c.expected) << c.command << " " << c.args;
  }
}

}  // namespace
}  // namespace quorvane
