// The client against loopback stubs only: a chat-completions server (HTTP and HTTPS), stub proxies,
// and a tripwire socket for the cases that must be refused before any connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_client.h"
#include "records/text.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using Env = std::map<std::string, std::string>;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A chat-completions answer whose message content is `content`.
std::string completion(const std::string& content) {
  nlohmann::json answer = {{"id", "x"},
                           {"choices", nlohmann::json::array({{{"index", 0},
                                                               {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  return answer.dump();
}

const std::string kGoodReply = completion(R"({"detectedProject":"星河","documentType":"合同","title":"采购","confidence":0.7})");

struct Seen {
  std::string method;
  std::string target;  // as the request line wrote it
  std::string body;
  std::optional<std::string> authorization;
  std::string content_type;
};

// Opens once; handlers wait on it to hold an answer back until the test has seen the client give up.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A loopback HTTP(S) server that records every request and answers with `respond`.
class Stub {
 public:
  using Respond = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit Stub(const std::string& host = "127.0.0.1", std::unique_ptr<httplib::Server> server = nullptr)
      : server_(server ? std::move(server) : std::make_unique<httplib::Server>()) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Respond respond;
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(Seen{req.method, req.target, req.body,
                             req.has_header("Authorization")
                                 ? std::optional<std::string>(req.get_header_value("Authorization"))
                                 : std::nullopt,
                             req.get_header_value("Content-Type")});
        respond = respond_;
      }
      respond(req, res);
    };
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    port_ = server_->bind_to_any_port(host);  // listening from here on
    if (port_ > 0) {
      thread_ = std::thread([this] { server_->listen_after_bind(); });
      // stop() is a no-op until the accept loop runs, so wait for it.
      while (!server_->is_running()) std::this_thread::yield();
    }
    respond_ = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kGoodReply, "application/json");
    };
  }
  ~Stub() {
    gate.open();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& host, const std::string& path = "/v1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  void respond(Respond r) {
    std::lock_guard lock(mutex_);
    respond_ = std::move(r);
  }
  void respond_with(int status, const std::string& body, const std::string& type = "application/json") {
    respond([status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  Gate gate;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  Respond respond_;
};

// A listening socket nobody accepts on: a connection attempt shows as a pending connection.
class Tripwire {
 public:
  Tripwire() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "tripwire socket";
    }
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    port_ = ntohs(addr.sin_port);
  }
  ~Tripwire() { close(fd_); }
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool touched() {
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return false;
    close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

Settings settings_for(const std::string& endpoint, const std::string& key = "") {
  Settings s = default_settings();
  s.aiProvider = "openai";
  s.apiEndpoint = endpoint;
  s.apiKey = key;
  s.model = "gpt-test";
  s.maxAiTextLength = 4000;
  return s;
}

AiClientOptions options_with(Env env, long timeout_ms = 10000) {
  AiClientOptions options;
  options.timeout_ms = timeout_ms;
  options.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return options;
}

Result<AiAnalysis> analyze(const Settings& settings, const Env& env = {}) {
  return ai_analyze(settings, "合同.docx", "正文", options_with(env));
}

class AiClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { init_http_client(); }
  Stub stub_;
};

TEST_F(AiClientTest, SendsOneRequestWithTheExactBody) {
  ASSERT_TRUE(stub_.ok());
  Settings settings = settings_for(stub_.url("127.0.0.1"));
  settings.model = "  gpt-x  ";
  Result<AiAnalysis> result = ai_analyze(settings, "a\"b.txt", "第一行\n\t第二行\\", options_with({}));
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(result->detectedProject, "星河");
  EXPECT_EQ(result->documentType, "合同");
  EXPECT_EQ(result->title, "采购");
  EXPECT_DOUBLE_EQ(result->confidence, 0.7);

  const std::vector<Seen> seen = stub_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_FALSE(seen[0].authorization.has_value());
  EXPECT_EQ(seen[0].body,
            "{\"max_tokens\":420,\"messages\":[{\"content\":\"你是本地文件命名助手。只输出一个 JSON 对象，不要 "
            "Markdown。字段：detectedProject, documentType, title, version, authorOrOwner, detectedDate, "
            "reasoningSummary, confidence。reasoningSummary 不超过 80 字，confidence 为 0 到 "
            "1。不要编造文档中没有的事实。\",\"role\":\"system\"},{\"content\":\"文件名：a\\\"b.txt\\n文档摘录：\\n第一行"
            "\\n\\t第二行\\\\\\n\\n仅根据这些证据推断，无法判断的字段返回空字符串。\",\"role\":\"user\"}],\"model\":"
            "\"gpt-x\",\"temperature\":0.1}");
}

TEST_F(AiClientTest, TheProductionEntryPointReachesLoopback) {
  ASSERT_TRUE(stub_.ok());
  Result<AiAnalysis> result = ai_analyze(settings_for(stub_.url("127.0.0.1")), "a.txt", "x");
  ASSERT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(stub_.seen().size(), 1u);
}

TEST_F(AiClientTest, CutsTheExcerptAndTheName) {
  ASSERT_TRUE(stub_.ok());
  struct Case {
    std::uint64_t max_ai_text_length;
    std::size_t sent;
  };
  const std::string text = repeat("文", 9000);
  const std::string name = repeat("名", 300);
  for (const Case& c : {Case{0, 200}, Case{50, 200}, Case{200, 200}, Case{1234, 1234}, Case{8000, 8000},
                        Case{100000, 8000}}) {
    Settings settings = settings_for(stub_.url("127.0.0.1"));
    settings.maxAiTextLength = c.max_ai_text_length;
    ASSERT_TRUE(ai_analyze(settings, name, text, options_with({})).ok());
    const nlohmann::json body = nlohmann::json::parse(stub_.seen().back().body);
    EXPECT_EQ(body["messages"][1]["content"].get<std::string>(),
              "文件名：" + repeat("名", 240) + "\n文档摘录：\n" + repeat("文", c.sent) +
                  "\n\n仅根据这些证据推断，无法判断的字段返回空字符串。")
        << c.max_ai_text_length;
  }
}

TEST_F(AiClientTest, PostsToTheCompletionsPath) {
  ASSERT_TRUE(stub_.ok());
  const std::string origin = "http://127.0.0.1:" + std::to_string(stub_.port());
  struct Case {
    std::string endpoint;
    std::string target;
  };
  for (const Case& c : {Case{"  " + origin + "/api \t", "/api/chat/completions"},
                        Case{origin + "/api/", "/api/chat/completions"},
                        Case{origin + "/api///", "/api/chat/completions"},
                        Case{origin + "/api/chat/completions/", "/api/chat/completions/"},
                        Case{origin + "/api/chat/completions", "/api/chat/completions"},
                        Case{origin + "/api?x=1", "/api/chat/completions?x=1"},
                        Case{origin + "/api/?x=1#part", "/api/chat/completions?x=1"},
                        Case{origin + "/CHAT/COMPLETIONS", "/CHAT/COMPLETIONS/chat/completions"},
                        Case{origin + "/chat/completionsx", "/chat/completionsx/chat/completions"},
                        Case{origin, "/chat/completions"}, Case{origin + "/", "/chat/completions"},
                        Case{origin + "/a b/./c/../", "/a%20b/chat/completions"},
                        Case{"HTTP://127.0.0.1:" + std::to_string(stub_.port()) + "/V1", "/V1/chat/completions"}}) {
    Result<AiAnalysis> result = analyze(settings_for(c.endpoint));
    ASSERT_TRUE(result.ok()) << c.endpoint << ": " << result.message();
    EXPECT_EQ(stub_.seen().back().target, c.target) << c.endpoint;
  }
}

TEST_F(AiClientTest, TakesTheKeyFromSettingsThenTheEnvironment) {
  ASSERT_TRUE(stub_.ok());
  struct Case {
    std::string api_key;
    Env env;
    std::optional<std::string> authorization;
  };
  const std::vector<Case> cases = {
      {"sk-set", {{"QUORVANE_API_KEY", "q"}}, "Bearer sk-set"},
      {"  sk-padded", {{"QUORVANE_API_KEY", "q"}}, "Bearer   sk-padded"},
      {" \t ", {{"QUORVANE_API_KEY", "q"}, {"OPENAI_API_KEY", "o"}}, "Bearer q"},
      {"", {{"OPENAI_API_KEY", "o"}}, "Bearer o"},
      {"", {{"QUORVANE_API_KEY", ""}, {"OPENAI_API_KEY", "o"}}, std::nullopt},
      {"", {{"QUORVANE_API_KEY", "\xFF\xFE"}, {"OPENAI_API_KEY", "o"}}, "Bearer o"},
      {"", {{"QUORVANE_API_KEY", "  q"}}, "Bearer   q"},
      {"密钥\tk", {}, "Bearer 密钥\tk"},
      {"", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(analyze(settings_for(stub_.url("127.0.0.1"), c.api_key), c.env).ok()) << c.api_key;
    EXPECT_EQ(stub_.seen().back().authorization, c.authorization) << "apiKey '" << c.api_key << "'";
  }
}

TEST_F(AiClientTest, KeyedPlainHttpReachesLoopbackSpellings) {
  ASSERT_TRUE(stub_.ok());
  const std::string port = std::to_string(stub_.port());
  std::vector<std::string> endpoints = {"http://localhost:" + port, "http://LOCALHOST:" + port,
                                        "http://127.0.0.1:" + port, "http://127.1:" + port};
  Stub v6("::1");
  if (v6.ok()) {
    endpoints.push_back(v6.url("[::1]"));
    endpoints.push_back(v6.url("[0:0:0:0:0:0:0:1]"));
  }
  for (const std::string& endpoint : endpoints) {
    Result<AiAnalysis> result = analyze(settings_for(endpoint, "sk-local"));
    EXPECT_TRUE(result.ok()) << endpoint << ": " << result.message();
  }
  std::vector<Seen> seen = stub_.seen();
  for (const Seen& s : v6.seen()) seen.push_back(s);
  ASSERT_EQ(seen.size(), endpoints.size());
  for (const Seen& s : seen) EXPECT_EQ(s.authorization, "Bearer sk-local");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here; the [::1] spellings were not tried";
}

TEST(AiClientRefusalTest, RefusesBeforeAnyConnection) {
  // Every proxy variable points at the tripwire, so even a wrongly sent request stays on loopback.
  Tripwire tripwire;
  const Env env = {{"HTTP_PROXY", tripwire.proxy()}, {"HTTPS_PROXY", tripwire.proxy()},
                   {"ALL_PROXY", tripwire.proxy()}};
  struct Case {
    std::string endpoint;
    std::string api_key;
    std::string message;
  };
  const std::string invalid = "AI Endpoint 地址无效。";
  const std::string not_http = "AI Endpoint 必须是 HTTP 或 HTTPS 地址。";
  const std::string credentials = "请勿在 AI Endpoint 中包含账号或密码。";
  const std::string no_key = "未配置 API Key。可在设置中填写或设置 QUORVANE_API_KEY。";
  const std::string https = "带 API Key 的远程 AI 地址必须使用 HTTPS。";
  const std::vector<Case> cases = {
      {"", "", invalid},
      {"   ", "", invalid},
      {"example.com/v1", "", invalid},
      {"//example.com/v1", "", invalid},
      {"http://", "", invalid},
      {"http://exa mple.com/v1", "", invalid},
      {"https://example.com:99999/v1", "", invalid},
      {"ftp://example.com/v1", "", not_http},
      {"FTP://example.com/v1", "sk", not_http},
      {"file:///etc/passwd", "", not_http},
      {"localhost:8080", "", not_http},
      {"ws://example.com/v1", "", not_http},
      {"https://user@example.com/v1", "sk", credentials},
      {"https://user:secret@example.com/v1", "sk", credentials},
      {"http://:secret@example.com/v1", "", credentials},
      {"https://api.openai.com/v1/chat/completions", "", no_key},
      {"https://API.OpenAI.com:8443/v1", " ", no_key},
      {"http://api.openai.com/v1", "", no_key},
      {"http://192.168.1.5/v1", "sk", https},
      {"http://127.0.0.2:1/v1", "sk", https},
      {"http://[::2]/v1", "sk", https},
      {"http://[::ffff:127.0.0.1]/v1", "sk", https},
      {"http://localhost.example/v1", "sk", https},
      {"http://api.openai.com/v1", "sk", https},
  };
  for (const Case& c : cases) {
    Result<AiAnalysis> result = ai_analyze(settings_for(c.endpoint, c.api_key), "a.txt", "x", options_with(env, 500));
    ASSERT_FALSE(result.ok()) << c.endpoint;
    EXPECT_EQ(result.message(), c.message) << c.endpoint;
    EXPECT_FALSE(tripwire.touched()) << c.endpoint;
  }
  // The environment's key counts for the two key rules as well.
  Result<AiAnalysis> result = ai_analyze(settings_for("http://192.168.1.5/v1"), "a.txt", "x",
                                         options_with({{"OPENAI_API_KEY", "o"}, {"HTTP_PROXY", tripwire.proxy()}}, 500));
  EXPECT_EQ(result.message(), https);
  EXPECT_FALSE(tripwire.touched());
}

TEST_F(AiClientTest, ReadsTheAnswer) {
  ASSERT_TRUE(stub_.ok());
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string message;  // empty: success
  };
  const std::string http_401 = "AI 服务返回 HTTP 401。请检查地址、模型和凭据。";
  const std::string invalid = "AI 服务返回了无效 JSON。";
  const std::string no_content = "AI 响应缺少文本内容。";
  std::string nested = R"({"choices":[{"message":{"content":"{\"title\":\"t\"}"}}],"pad":)";
  nested += repeat("[", 100) + repeat("]", 100) + "}";
  std::string huge = completion(R"({"title":"t"})");
  huge.insert(huge.size() - 1, ",\"pad\":\"" + repeat("x", 1 << 20) + "\"");
  const std::vector<Case> cases = {
      {401, "{\"error\":\"bad key\"}", "application/json", http_401},
      {500, kGoodReply, "application/json", "AI 服务返回 HTTP 500。请检查地址、模型和凭据。"},
      {204, "", "application/json", invalid},
      {200, "<html><body>Welcome</body></html>", "text/html", invalid},
      {200, huge, "application/json", invalid},
      {200, nested, "application/json", invalid},
      {200, R"({"choices":[{"message":{"content":null}}]})", "application/json", no_content},
      {200, R"({"choices":[{"message":{"content":{"title":"t"}}}]})", "application/json", no_content},
      {200, R"({"choices":[{"message":{"content":7}}]})", "application/json", no_content},
      {200, R"({"choices":[]})", "application/json", no_content},
      // A JSON pointer's "0" also names an object's member "0".
      {200, R"({"choices":{"0":{"message":{"content":"{\"title\":\"t\"}"}}}})", "application/json", ""},
      {200, R"({"choices":{"1":{"message":{"content":"{\"title\":\"t\"}"}}}})", "application/json", no_content},
      {200, "[]", "application/json", no_content},
      {200, completion("[{\"title\":\"t\"}]"), "application/json", "AI 返回的分析格式不正确。"},
      {200, completion("```json\n{\"title\":\"t\",\"confidence\":1.7}\n```"), "text/plain", ""},
      {201, completion("{\"title\":\"t\"}"), "application/json", ""},
      // A byte-order mark before the body is refused, as it is before the reply.
      {200, "\xEF\xBB\xBF" + completion("{\"title\":\"t\"}"), "application/json", invalid},
      // A number beyond a double is valid JSON at both levels and reads as absent.
      {200, R"({"usage":{"total":1e999},"choices":[{"message":{"content":"{\"title\":\"t\"}"}}]})",
       "application/json", ""},
      {200, R"({"choices":[{"message":{"content":-1E+400}}]})", "application/json", no_content},
      {200, completion("{\"title\":\"t\",\"confidence\":1e999}"), "application/json", ""},
  };
  for (const Case& c : cases) {
    stub_.respond_with(c.status, c.body, c.type);
    Result<AiAnalysis> result = analyze(settings_for(stub_.url("127.0.0.1")));
    if (c.message.empty()) {
      ASSERT_TRUE(result.ok()) << c.status << " " << c.body.substr(0, 80) << ": " << result.message();
      EXPECT_EQ(result->title, "t");
    } else {
      ASSERT_FALSE(result.ok()) << c.status << " " << c.body.substr(0, 80);
      EXPECT_EQ(result.message(), c.message) << c.status << " " << c.body.substr(0, 80);
    }
  }
}

TEST_F(AiClientTest, DoesNotFollowRedirects) {
  ASSERT_TRUE(stub_.ok());
  const std::string elsewhere = stub_.url("127.0.0.1", "/elsewhere");
  stub_.respond([elsewhere](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere);
  });
  Result<AiAnalysis> result = analyze(settings_for(stub_.url("127.0.0.1"), "sk-secret"));
  EXPECT_EQ(result.message(), "AI 服务返回 HTTP 307。请检查地址、模型和凭据。");
  ASSERT_EQ(stub_.seen().size(), 1u);
  EXPECT_EQ(stub_.seen()[0].target, "/v1/chat/completions");
}

TEST_F(AiClientTest, TimesOutWaitingForTheAnswer) {
  ASSERT_TRUE(stub_.ok());
  stub_.respond([this](const httplib::Request&, httplib::Response& res) {
    stub_.gate.wait();
    res.set_content(kGoodReply, "application/json");
  });
  Result<AiAnalysis> result = ai_analyze(settings_for(stub_.url("127.0.0.1")), "a.txt", "x", options_with({}, 300));
  stub_.gate.open();
  EXPECT_EQ(result.message(), "AI 请求超时。");
}

TEST_F(AiClientTest, TimesOutReadingTheBody) {
  ASSERT_TRUE(stub_.ok());
  stub_.respond([this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
      sink.write("{\"choices\":", 11);
      stub_.gate.wait();
      sink.done();
      return true;
    });
  });
  Result<AiAnalysis> result = ai_analyze(settings_for(stub_.url("127.0.0.1")), "a.txt", "x", options_with({}, 300));
  stub_.gate.open();
  EXPECT_EQ(result.message(), "AI 服务返回了无效 JSON。");
}

TEST_F(AiClientTest, NoServerMeansNoConnection) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/v1";
  EXPECT_EQ(analyze(settings_for(endpoint)).message(), "无法连接 AI 服务。");
}

TEST_F(AiClientTest, RefusesKeysThatWouldBreakTheHeader) {
  ASSERT_TRUE(stub_.ok());
  for (const char* key : {"sk\r\nX-Injected: 1", "sk\n", "\rsk", "sk\x01", "sk\x7f", "sk\x1f"}) {
    for (bool from_env : {false, true}) {
      const Settings settings = settings_for(stub_.url("127.0.0.1"), from_env ? "" : key);
      const Env env = from_env ? Env{{"QUORVANE_API_KEY", key}} : Env{};
      EXPECT_EQ(analyze(settings, env).message(), "无法连接 AI 服务。");
    }
  }
  EXPECT_TRUE(stub_.seen().empty());
}

// The proxied target: an IPv4-mapped loopback address, which the client does not count as loopback
// (so it goes through a proxy), but which would still only reach 127.0.0.1 if sent directly.
class AiProxyTest : public AiClientTest {
 protected:
  std::string mapped_target() const { return "http://[::ffff:127.0.0.1]:" + std::to_string(stub_.port()) + "/v1"; }
  Stub upper_;
  Stub lower_;
};

TEST_F(AiProxyTest, ReadsTheVariablesUpperCaseFirst) {
  ASSERT_TRUE(stub_.ok() && upper_.ok() && lower_.ok());
  const std::string upper = "http://127.0.0.1:" + std::to_string(upper_.port());
  const std::string lower = "http://127.0.0.1:" + std::to_string(lower_.port());
  enum Via { kUpper, kLower, kDirect };
  struct Case {
    Env env;
    Via via;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", upper}, {"http_proxy", lower}}, kUpper},
      {{{"http_proxy", lower}}, kLower},
      {{{"HTTP_PROXY", ""}, {"http_proxy", lower}}, kLower},
      {{{"ALL_PROXY", upper}, {"http_proxy", lower}}, kLower},
      {{{"ALL_PROXY", upper}, {"all_proxy", lower}}, kUpper},
      {{{"all_proxy", lower}}, kLower},
      {{{"HTTPS_PROXY", upper}, {"https_proxy", lower}}, kDirect},  // an http address
      {{{"HTTP_PROXY", upper}, {"NO_PROXY", "::ffff:7f00:1"}}, kDirect},
      {{{"HTTP_PROXY", upper}, {"no_proxy", "*"}}, kDirect},
      {{{"HTTP_PROXY", upper}, {"NO_PROXY", "example.com"}, {"no_proxy", "*"}}, kUpper},
      {{}, kDirect},
  };
  std::size_t expected[3] = {0, 0, 0};
  for (const Case& c : cases) {
    Result<AiAnalysis> result = analyze(settings_for(mapped_target()), c.env);
    ASSERT_TRUE(result.ok()) << result.message();
    ++expected[c.via];
    ASSERT_EQ(upper_.seen().size(), expected[kUpper]);
    ASSERT_EQ(lower_.seen().size(), expected[kLower]);
    ASSERT_EQ(stub_.seen().size(), expected[kDirect]);
  }
  // Through a proxy the request line carries the whole address.
  EXPECT_EQ(upper_.seen()[0].target,
            "http://[::ffff:7f00:1]:" + std::to_string(stub_.port()) + "/v1/chat/completions");
  EXPECT_EQ(stub_.seen()[0].target, "/v1/chat/completions");
}

TEST_F(AiProxyTest, LoopbackGoesDirect) {
  ASSERT_TRUE(stub_.ok() && upper_.ok());
  const std::string proxy = "http://127.0.0.1:" + std::to_string(upper_.port());
  const Env env = {{"HTTP_PROXY", proxy}, {"http_proxy", proxy}, {"ALL_PROXY", proxy}};
  for (const char* host : {"127.0.0.1", "localhost", "127.1"}) {
    Result<AiAnalysis> result = analyze(settings_for(stub_.url(host), "sk-local"), env);
    EXPECT_TRUE(result.ok()) << host << ": " << result.message();
  }
  EXPECT_EQ(stub_.seen().size(), 3u);
  EXPECT_TRUE(upper_.seen().empty());
}

// A self-signed certificate for 127.0.0.1, written as PEM for the client to trust.
struct TestCertificate {
  TestCertificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvane test"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string write_pem(const std::filesystem::path& path) const {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    PEM_write_bio_X509(bio, cert);
    BIO_free(bio);
    return path.string();
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

TEST(AiHttpsTest, TrustsOnlyTheGivenRoots) {
  init_http_client();
  quorvane::testing::TempDir dir;
  TestCertificate certificate;
  Stub tls("127.0.0.1", std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key));
  ASSERT_TRUE(tls.ok());
  const Settings settings = settings_for("https://127.0.0.1:" + std::to_string(tls.port()) + "/v1", "sk-tls");

  AiClientOptions trusting = options_with({});
  trusting.ca_file = certificate.write_pem(dir.path() / "ca.pem");
  Result<AiAnalysis> result = ai_analyze(settings, "a.txt", "x", trusting);
  ASSERT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(tls.seen().size(), 1u);
  EXPECT_EQ(tls.seen()[0].authorization, "Bearer sk-tls");
  EXPECT_EQ(tls.seen()[0].target, "/v1/chat/completions");

  // With the system roots the self-signed certificate fails, and nothing is sent.
  EXPECT_EQ(ai_analyze(settings, "a.txt", "x", options_with({})).message(), "无法连接 AI 服务。");
  EXPECT_EQ(tls.seen().size(), 1u);
}

}  // namespace
}  // namespace quorvane
