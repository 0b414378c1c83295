/*
 * Checks how page messages are decoded and how answers and drag-and-drop events are encoded. A
 * call must be a JSON object with the expected token, kind invoke, a non-negative integer id, a
 * string command, and its arguments as a JSON string. Folder-picker options yield only a string
 * title, and a text/uri-list yields local paths for file URIs.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/uri_list.h"

namespace quorvane {
namespace {

constexpr const char* kToken = "0f1e2d3c-4b5a-4697-8877-665544332211";

TEST(BridgeMessage, DecodesACallWithItsArgumentTextUnchanged) {
  // args is a string holding JSON, so it comes back as raw text, duplicate workspaceId included.
  Result<BridgeCall> call = decode_bridge_message(
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"invoke","id":7,"cmd":"analyze_files",)"
      R"("args":"{\"workspaceId\":\"w\",\"fileIds\":null,\"workspaceId\":\"x\"}"})",
      kToken);
  ASSERT_TRUE(call.ok()) << call.message();
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->command, "analyze_files");
  // Repeated keys and key order are the dispatch's business: the text is passed on as sent.
  EXPECT_EQ(call->argsJson, R"({"workspaceId":"w","fileIds":null,"workspaceId":"x"})");
}

TEST(BridgeMessage, RefusesMessagesNotFromTheBridge) {
  // Each case breaks one rule: empty or non-JSON text, a non-object, a missing, different or
  // non-string token, a kind other than invoke, a missing, negative or fractional id, a non-string
  // cmd, or args sent as an object.
  const char* cases[] = {
      "",
      "not json",
      "[1,2]",
      R"("invoke")",
      R"({"kind":"invoke","id":1,"cmd":"list_workspaces","args":"{}"})",                 // no token
      R"({"token":"other","kind":"invoke","id":1,"cmd":"list_workspaces","args":"{}"})",  // wrong token
      R"({"token":1,"kind":"invoke","id":1,"cmd":"list_workspaces","args":"{}"})",
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"listen","id":1,"cmd":"x","args":"{}"})",
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"invoke","cmd":"x","args":"{}"})",
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"invoke","id":-1,"cmd":"x","args":"{}"})",
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"invoke","id":1.5,"cmd":"x","args":"{}"})",
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"invoke","id":1,"cmd":5,"args":"{}"})",
      R"({"token":"0f1e2d3c-4b5a-4697-8877-665544332211","kind":"invoke","id":1,"cmd":"x","args":{}})",
  };
  for (const char* text : cases) EXPECT_FALSE(decode_bridge_message(text, kToken).ok()) << text;
}

TEST(FolderPickerOptions, ReadsTheTitleAndIgnoresEverythingElse) {
  EXPECT_EQ(decode_folder_picker_options(
                R"({"options":{"directory":true,"multiple":false,"title":"选择工作区文件夹"}})")
                .title,
            "选择工作区文件夹");
  // Absent, null or non-object options, a non-string title, or text that isn't JSON all give no
  // title rather than an error.
  for (const char* args : {"{}", "null", "not json", R"({"options":null})", R"({"options":{"title":3}})"}) {
    EXPECT_FALSE(decode_folder_picker_options(args).title.has_value()) << args;
  }
}

TEST(PageEvents, DragDropAndFolderAnswersAreJson) {
  // Coordinates are written as floating numbers, so 10 becomes 10.0. Enter and drop carry paths,
  // over drops the ones given, and leave has only its type.
  EXPECT_EQ(drag_drop_event_json(DragDropKind::enter, {"/a b/c", "/d\"e"}, 10, 20.5),
            R"({"type":"enter","paths":["/a b/c","/d\"e"],"position":{"x":10.0,"y":20.5}})");
  EXPECT_EQ(drag_drop_event_json(DragDropKind::over, {"/ignored"}, 1, 2),
            R"({"type":"over","position":{"x":1.0,"y":2.0}})");
  EXPECT_EQ(drag_drop_event_json(DragDropKind::drop, {"/工作区"}, 3, 4),
            R"({"type":"drop","paths":["/工作区"],"position":{"x":3.0,"y":4.0}})");
  EXPECT_EQ(drag_drop_event_json(DragDropKind::leave, {}, 5, 6), R"({"type":"leave"})");
  EXPECT_EQ(folder_answer_json(std::nullopt), "null");
  EXPECT_EQ(folder_answer_json(std::string("/home/用户/a\\b")), R"("/home/用户/a\\b")");
}

TEST(UriList, FileUrisBecomeLocalPaths) {
  // Comment and blank lines are skipped. A path is kept only for a file scheme in any case, an
  // empty or localhost host, and escapes that decode to UTF-8 without NUL. The query and fragment
  // are cut and spaces trimmed.
  const std::string list =
      "# dragged from a file manager\r\n"
      "file:///home/user/My%20Docs\r\n"
      "file://localhost/tmp/%E5%B7%A5%E4%BD%9C\r\n"
      "FILE:///upper/case/scheme\r\n"
      "  file:///padded  \r\n"
      "file:///with/query?x=1#frag\r\n"
      "\r\n"
      "https://example.com/remote.pdf\r\n"
      "file://otherhost/share/x\r\n"
      "file:///bad/%zz/escape\r\n"
      "file:///cut/%4\r\n"
      "file:///not/utf8/%FF%FE\r\n"
      "file:///nul/%00/byte\r\n"
      "file:relative\n"
      "file:///last/no/newline";
  EXPECT_EQ(uri_list_to_paths(list),
            (std::vector<std::string>{"/home/user/My Docs", "/tmp/工作", "/upper/case/scheme", "/padded",
                                      "/with/query", "/last/no/newline"}));
  EXPECT_TRUE(uri_list_to_paths("").empty());
}

}  // namespace
}  // namespace quorvane
