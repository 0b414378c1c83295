#include "analysis/local_analysis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "records/text.h"

namespace quorvane {
namespace {

constexpr const char* kFromName = "根据文件名和 Workspace 名称生成建议；未从正文识别到明确标题。";
constexpr const char* kFromText = "根据文档前段文字、文件名和关键词生成建议。";
constexpr const char* kGroupNote = " 版本为按同组文件修改时间推测的可能版本。";

FileRecord make_file(std::string name, std::string extension) {
  FileRecord f;
  f.id = "file-1";
  f.workspaceId = "ws-1";
  f.path = "/tmp/ws/" + name;
  f.name = std::move(name);
  f.extension = std::move(extension);
  f.status = "unanalysed";
  return f;
}

Workspace make_workspace(std::string naming_template = "{project}_{type}_{version}") {
  Workspace w;
  w.id = "ws-1";
  w.name = "Alpha 项目";
  w.namingTemplate = std::move(naming_template);
  w.createdAt = "2024-01-01T00:00:00+00:00";
  return w;
}

Settings local_settings() {
  Settings s = default_settings();
  s.aiProvider = "heuristic";
  return s;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(AnalyzeDocument, TypeTableFirstMatchingRowWins) {
  struct Case {
    std::string name, extension, text, type, folder;
  } cases[] = {
      {"老师意见.txt", "txt", "本周会议纪要与报告", "反馈意见", "05_反馈与修改"},  // name is searched
      {"汇报.pptx", "pptx", "", "答辩演示", "03_PPT"},
      {"修改建议.pptx", "pptx", "", "反馈意见", "05_反馈与修改"},
      {"答辩.pdf", "pdf", "", "答辩演示", "03_PPT"},
      {"a.docx", "docx", "答辩时收到的意见", "反馈意见", "05_反馈与修改"},
      {"a.docx", "docx", "产品需求", "需求分析", "02_产品资料"},
      {"a.docx", "docx", "需求分析与项目计划", "需求分析", "02_产品资料"},
      {"a.docx", "docx", "项目书", "项目计划书", "01_项目计划"},
      {"项目计划.docx", "docx", "", "项目计划书", "01_项目计划"},
      {"a.docx", "docx", "报告\n会议纪要", "会议纪要", "05_反馈与修改"},
      {"a.docx", "docx", "年度报告", "报告", "02_产品资料"},
      {"a.pdf", "pdf", "", "PDF资料", "02_产品资料"},
      {"a.txt", "txt", "正文", "文本资料", "02_产品资料"},
      {"a.docx", "docx", "正文", "文档", "02_产品资料"},
      // Extension rows compare the record's extension, not the name.
      {"slides_pptx.docx", "docx", "", "文档", "02_产品资料"},
      {"notes.PDF", "PDF", "", "文档", "02_产品资料"},
      // Only the first 1500 characters of the text count.
      {"a.docx", "docx", repeat("项", 1498) + "报告", "报告", "02_产品资料"},
      {"a.docx", "docx", repeat("项", 1499) + "报告", "文档", "02_产品资料"},
      {"a.docx", "docx", repeat("x", 3000) + "意见", "文档", "02_产品资料"},
  };
  for (const auto& c : cases) {
    const FileAnalysis a =
        analyze_document(make_file(c.name, c.extension), make_workspace(), c.text, std::nullopt, local_settings());
    EXPECT_EQ(a.documentType, c.type) << c.name << " / " << c.text.substr(0, 40);
    EXPECT_EQ(a.suggestedFolder, c.folder) << c.name << " / " << c.text.substr(0, 40);
  }
}

TEST(AnalyzeDocument, TitleFromFirstLineOfFourToSeventyCharacters) {
  // Fallback values: the workspace name and the stem without its copy suffix, both cleaned.
  const std::string fallback_project = "Alpha_项目";
  const std::string fallback_title = "市场调研";
  struct Case {
    std::string text, project, title, reasoning;
  } cases[] = {
      {"", fallback_project, fallback_title, kFromName},
      {"ab\n这是第二行的十二个字标题", "这是第二行的十二个字标题", "这是第二行的十二个字标题", kFromText},
      {"abc\nabcd", "abcd", "abcd", kFromText},
      {repeat("长", 71) + "\n四个字符", "四个字符", "四个字符", kFromText},
      {repeat("长", 70) + "\n四个字符", repeat("长", 70), repeat("长", 70), kFromText},
      {"  \u3000 标题甲乙 \u00a0\r\n其他", "标题甲乙", "标题甲乙", kFromText},
      {"第一行\r\n标题: 方案/终稿\r\n", "标题_方案终稿", "标题_方案终稿", kFromText},
      // The whole text is searched for the line, not only its opening.
      {repeat("x", 2000) + "\n远处的标题行", "远处的标题行", "远处的标题行", kFromText},
      // The first candidate decides; a disqualified one is not skipped over.
      {"答辩材料汇总\n正式的标题行", fallback_project, fallback_title, kFromName},
      {"ab\nREADME 说明\n正式的标题行", fallback_project, fallback_title, kFromName},
      {"本项目计划书概要", fallback_project, fallback_title, kFromName},
      {"readme notes", "readme_notes", "readme_notes", kFromText},
      // A candidate that cleaning empties still counts as found.
      {"????\n正式的标题行", "", "", kFromText},
      {"ab\n\n  \n", fallback_project, fallback_title, kFromName},
  };
  for (const auto& c : cases) {
    const FileAnalysis a = analyze_document(make_file("市场调研 - 副本.docx", "docx"), make_workspace(), c.text,
                                            std::nullopt, local_settings());
    EXPECT_EQ(a.detectedProject, c.project) << c.text.substr(0, 60);
    EXPECT_EQ(a.title, c.title) << c.text.substr(0, 60);
    EXPECT_EQ(a.reasoningSummary, c.reasoning) << c.text.substr(0, 60);
  }
}

TEST(AnalyzeDocument, FallbackTitleUsesStemOfName) {
  struct Case {
    std::string name, extension, title;
  } cases[] = {
      {"方案 最终版.docx", "docx", "方案"},
      {"报告.tar.txt", "txt", "报告.tar"},
      {".hidden", "", "hidden"},  // its only dot is the first character: the whole name is the stem
      {"无扩展名", "", "无扩展名"},
  };
  for (const auto& c : cases) {
    const FileAnalysis a =
        analyze_document(make_file(c.name, c.extension), make_workspace(), "", std::nullopt, local_settings());
    EXPECT_EQ(a.title, c.title) << c.name;
  }
}

TEST(AnalyzeDocument, VersionFromNameThenGroupNumber) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> group;
    std::string version;
    bool note;
  } cases[] = {
      {"方案_v2.docx", 3, "v2", false},
      {"方案 V02.docx", std::nullopt, "v02", false},
      {"方案.docx", 2, "v2", true},
      {"方案.docx", 1, "v1", true},
      {"方案.docx", 12, "v12", true},
      {"方案.docx", std::nullopt, "v1", false},
      {"方案v2.docx", std::nullopt, "v1", false},
  };
  for (const auto& c : cases) {
    const FileAnalysis a = analyze_document(make_file(c.name, "docx"), make_workspace(), "", c.group, local_settings());
    EXPECT_EQ(a.version, c.version) << c.name;
    EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + (c.note ? kGroupNote : "")) << c.name;
  }
  // The note follows the base text whichever base applies.
  const FileAnalysis a = analyze_document(make_file("方案.docx", "docx"), make_workspace(), "正式的标题行", 4,
                                          local_settings());
  EXPECT_EQ(a.reasoningSummary, std::string(kFromText) + kGroupNote);
}

TEST(AnalyzeDocument, ConfidenceOnlyTellsWhetherThereWasText) {
  struct Case {
    std::string text;
    double confidence;
  } cases[] = {
      {"", 0.42},
      {" \u3000\r\n\t\u00a0", 0.42},
      {"x", 0.67},
      {"正式的标题行\n报告", 0.67},
  };
  for (const auto& c : cases) {
    const FileAnalysis a =
        analyze_document(make_file("a.docx", "docx"), make_workspace(), c.text, std::nullopt, local_settings());
    EXPECT_DOUBLE_EQ(a.confidence, c.confidence) << c.text;
  }
}

TEST(AnalyzeDocument, LocalResultFieldsAndSuggestedName) {
  const FileAnalysis a =
      analyze_document(make_file("老师意见.txt", "txt"), make_workspace(), "", std::nullopt, local_settings());
  EXPECT_EQ(a.fileId, "file-1");
  EXPECT_EQ(a.originalName, "老师意见.txt");
  EXPECT_EQ(a.extension, "txt");
  EXPECT_EQ(a.authorOrOwner, "");
  EXPECT_EQ(a.detectedDate, "");
  EXPECT_EQ(a.provider, "heuristic");
  EXPECT_EQ(a.suggestedName, "Alpha_项目_反馈意见_v1.txt");
}

TEST(AnalyzeDocument, UnrenderableTemplateKeepsCurrentName) {
  for (const char* tmpl : {"plain", "", "{name}", "a/{title}"}) {
    const FileAnalysis a =
        analyze_document(make_file("老师意见.txt", "txt"), make_workspace(tmpl), "", std::nullopt, local_settings());
    EXPECT_EQ(a.suggestedName, "老师意见.txt") << tmpl;
    EXPECT_EQ(a.reasoningSummary, kFromName) << tmpl;
  }
}

// A chat-completions endpoint on 127.0.0.1 that answers every request with one fixed reply.
// Debian ships cpp-httplib as a compiled library, so this is a small socket server of its own:
// one connection at a time, Content-Length bodies, "Connection: close".
class ChatStub {
 public:
  ChatStub(int status, const std::string& content) : status_(status) {
    const nlohmann::json message = {{"role", "assistant"}, {"content", content}};
    const nlohmann::json choice = {{"message", message}};
    reply_ = nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump();

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "stub server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ChatStub() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Settings settings() const {
    Settings s = default_settings();
    s.aiProvider = "openai";
    s.apiEndpoint = "http://127.0.0.1:" + std::to_string(port_) + "/v1";
    s.apiKey = "";
    return s;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
      ::close(conn);
    }
  }

  void handle(int conn) {
    std::string data;
    char buf[4096];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, header_end);
    for (char& c : head) c = ascii_lower(c);
    std::size_t length = 0;
    if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::stoul(head.substr(at + 17));
    }
    if (head.find("\r\nexpect: 100-continue") != std::string::npos) send_all(conn, "HTTP/1.1 100 Continue\r\n\r\n");
    std::string body = data.substr(header_end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      bodies_.push_back(body);
    }
    send_all(conn, "HTTP/1.1 " + std::to_string(status_) +
                       " Stub\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(reply_.size()) + "\r\n\r\n" + reply_);
  }

  static void send_all(int conn, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(conn, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int status_;
  std::string reply_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// The user message of a recorded request body.
std::string user_message(const std::string& body) {
  return nlohmann::json::parse(body).at("messages").at(1).at("content").get<std::string>();
}

TEST(AnalyzeDocumentRemote, OnlyNonEmptyRemoteTextsReplaceLocalValues) {
  ChatStub stub(200, R"({"title":"远程 标题","confidence":0.9})");
  const FileAnalysis a = analyze_document(make_file("年度报告.docx", "docx"), make_workspace(), "ab", 2, stub.settings());
  EXPECT_EQ(a.title, "远程_标题");
  EXPECT_EQ(a.detectedProject, "Alpha_项目");
  EXPECT_EQ(a.documentType, "报告");
  EXPECT_EQ(a.version, "v2");
  EXPECT_EQ(a.authorOrOwner, "");
  EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + kGroupNote);
  EXPECT_DOUBLE_EQ(a.confidence, 0.9);
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.suggestedFolder, "02_产品资料");
  EXPECT_EQ(a.suggestedName, "Alpha_项目_报告_v2.docx");
  EXPECT_EQ(stub.bodies().size(), 1u);
}

TEST(AnalyzeDocumentRemote, FullAnswerKeepsLocalFolderAndRendersRemoteValues) {
  ChatStub stub(200, R"({"detectedProject":"Beta","documentType":"会议纪要","title":"周会","version":"v7",)"
                     R"("authorOrOwner":"张 三","detectedDate":"2024/05/01","reasoningSummary":"远程理由",)"
                     R"("confidence":0.3})");
  const FileAnalysis a =
      analyze_document(make_file("年度报告.docx", "docx"), make_workspace("{project}_{type}_{date}_{owner}_{version}"),
                       "ab", 2, stub.settings());
  EXPECT_EQ(a.detectedProject, "Beta");
  EXPECT_EQ(a.documentType, "会议纪要");
  EXPECT_EQ(a.suggestedFolder, "02_产品资料");  // the local row's folder, not the remote type's
  EXPECT_EQ(a.title, "周会");
  EXPECT_EQ(a.version, "v7");
  EXPECT_EQ(a.authorOrOwner, "张_三");
  EXPECT_EQ(a.detectedDate, "20240501");
  EXPECT_EQ(a.reasoningSummary, "远程理由");  // the version note goes with the local reasoning
  EXPECT_DOUBLE_EQ(a.confidence, 0.3);
  EXPECT_EQ(a.provider, "openai");
  EXPECT_EQ(a.suggestedName, "Beta_会议纪要_20240501_张_三_v7.docx");
}

TEST(AnalyzeDocumentRemote, RemoteTextThatCleansToNothingEmptiesTheField) {
  ChatStub stub(200, R"({"detectedProject":"a/b:c","title":"???","confidence":0.5})");
  const FileAnalysis a =
      analyze_document(make_file("年度报告.docx", "docx"), make_workspace(), "正式的标题行", std::nullopt, stub.settings());
  EXPECT_EQ(a.detectedProject, "abc");
  EXPECT_EQ(a.title, "");
  EXPECT_EQ(a.reasoningSummary, kFromText);
}

TEST(AnalyzeDocumentRemote, ExcerptIsCutToMaxAiTextLengthInCharacters) {
  ChatStub stub(200, R"({"title":"t","confidence":0.5})");
  Settings s = stub.settings();
  s.maxAiTextLength = 250;
  (void)analyze_document(make_file("a.docx", "docx"), make_workspace(), repeat("项", 400), std::nullopt, s);
  (void)analyze_document(make_file("b.docx", "docx"), make_workspace(), "", std::nullopt, s);
  const std::vector<std::string> bodies = stub.bodies();
  ASSERT_EQ(bodies.size(), 2u);  // an empty text is sent too
  EXPECT_NE(user_message(bodies[0]).find("文档摘录：\n" + repeat("项", 250) + "\n\n"), std::string::npos);
  EXPECT_NE(user_message(bodies[1]).find("文件名：b.docx\n文档摘录：\n\n\n"), std::string::npos);
}

TEST(AnalyzeDocumentRemote, OnlyTheExactProviderOpenaiCallsOut) {
  ChatStub stub(200, R"({"title":"远程","confidence":0.9})");
  for (const char* provider : {"heuristic", "OpenAI", " openai", ""}) {
    Settings s = stub.settings();
    s.aiProvider = provider;
    const FileAnalysis a = analyze_document(make_file("a.docx", "docx"), make_workspace(), "", 2, s);
    EXPECT_EQ(a.provider, "heuristic") << provider;
    EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + kGroupNote) << provider;
  }
  EXPECT_TRUE(stub.bodies().empty());
}

void expect_same_except_reasoning(const FileAnalysis& a, const FileAnalysis& b) {
  EXPECT_EQ(a.fileId, b.fileId);
  EXPECT_EQ(a.originalName, b.originalName);
  EXPECT_EQ(a.extension, b.extension);
  EXPECT_EQ(a.detectedProject, b.detectedProject);
  EXPECT_EQ(a.documentType, b.documentType);
  EXPECT_EQ(a.title, b.title);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.authorOrOwner, b.authorOrOwner);
  EXPECT_EQ(a.detectedDate, b.detectedDate);
  EXPECT_EQ(a.suggestedName, b.suggestedName);
  EXPECT_EQ(a.suggestedFolder, b.suggestedFolder);
  EXPECT_DOUBLE_EQ(a.confidence, b.confidence);
  EXPECT_EQ(a.provider, b.provider);
}

TEST(AnalyzeDocumentRemote, HttpFailureKeepsLocalResultWithNote) {
  ChatStub stub(401, R"({"title":"远程","confidence":0.9})");
  const FileRecord file = make_file("年度报告.docx", "docx");
  const FileAnalysis local = analyze_document(file, make_workspace(), "ab", 2, local_settings());
  const FileAnalysis a = analyze_document(file, make_workspace(), "ab", 2, stub.settings());
  expect_same_except_reasoning(a, local);
  EXPECT_EQ(a.provider, "heuristic");
  EXPECT_EQ(a.reasoningSummary, std::string(kFromName) + kGroupNote +
                                    " 云端分析失败（AI 服务返回 HTTP 401。请检查地址、模型和凭据。），已使用本地规则。");
}

TEST(AnalyzeDocumentRemote, RefusedConnectionKeepsLocalResultWithNote) {
  // A bound socket that never listens: connecting to it is refused, and nothing else can take the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  Settings s = default_settings();
  s.aiProvider = "openai";
  s.apiEndpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  const FileRecord file = make_file("年度报告.docx", "docx");
  const FileAnalysis local = analyze_document(file, make_workspace(), "正式的标题行", std::nullopt, local_settings());
  const FileAnalysis a = analyze_document(file, make_workspace(), "正式的标题行", std::nullopt, s);
  ::close(fd);
  expect_same_except_reasoning(a, local);
  EXPECT_EQ(a.reasoningSummary, std::string(kFromText) + " 云端分析失败（无法连接 AI 服务。），已使用本地规则。");
}

}  // namespace
}  // namespace quorvane
