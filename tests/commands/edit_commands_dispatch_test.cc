// The settings, folder, template, correction and demo commands reached through the dispatch.
#include <gtest/gtest.h>
#include <errno.h>

#include <cstring>

#include "commands/command_test.h"
#include "records/json.h"

namespace quorvane {
namespace {

using testing::CommandTest;

// Adds nothing; the rows and lookups come from CommandTest.
class EditCommandsDispatchTest : public CommandTest {};

TEST_F(EditCommandsDispatchTest, DecodedArgumentsReachTheBodies) {
  const std::string id = add_file("a.pdf");
  add_analysis(id);
  // The array form of a patch, its values in field order.
  const std::string patch = R"(["P",null,"T",null,null,null,"typed.pdf",""])";
  const std::string body = ok_body("update_analysis", R"({"fileId":")" + id + R"(","patch":)" + patch + "}");
  // The reply must equal the serialized record read back afterwards, so update_analysis answers
  // the file as stored after its write.
  EXPECT_EQ(body, to_json(serialize_file_record, file(id)));
  EXPECT_EQ(file(id).analysis->suggestedName, "typed.pdf");
  EXPECT_EQ(file(id).analysis->title, "T");

  const std::string tmpl =
      ok_body("set_workspace_naming_template", R"({"template":"{title}","workspaceId":")" + workspace_id + R"("})");
  EXPECT_EQ(tmpl, to_json(serialize_workspace, workspace(workspace_id)));

  // The unread "state" key is ignored, and the reply must be a demo workspace.
  const std::string demo = ok_body("create_demo_workspace", R"({"state":1})");
  EXPECT_NE(demo.find(R"("isDemo":true})"), std::string::npos) << demo;
}

// Errors raised inside a body come back as the reply body unchanged, without the refusal wrapper
// used for decoding errors.
TEST_F(EditCommandsDispatchTest, BodyRefusalsAreAnsweredUnchanged) {
  std::string settings = to_json(serialize_settings, default_settings());
  // Swaps the quoted theme value "dark", 6 characters with its quotes, for "blue".
  settings.replace(settings.find("\"dark\""), 6, "\"blue\"");
  CommandReply saved = call("save_settings", R"({"settings":)" + settings + "}");
  EXPECT_FALSE(saved.ok);
  EXPECT_EQ(saved.body, "不支持的主题设置。");

  CommandReply folder_reply = call("set_workspace_folder", R"({"workspaceId":"w","rootPath":"/no/such/folder"})");
  EXPECT_FALSE(folder_reply.ok);
  EXPECT_EQ(folder_reply.body, std::string("无法访问所选文件夹：") + std::strerror(ENOENT));

  CommandReply nul = call("set_workspace_folder", R"({"workspaceId":"w","rootPath":"/tmp\u0000x"})");
  EXPECT_EQ(nul.body, std::string("无法访问所选文件夹：") + std::strerror(EINVAL));
}

}  // namespace
}  // namespace quorvane
