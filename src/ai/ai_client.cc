#include "ai/ai_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "ai/url.h"
#include "records/bytes.h"
#include "records/json_number.h"
#include "records/text.h"

namespace quorvane {
namespace {

constexpr char kInvalidEndpoint[] = "AI Endpoint 地址无效。";
constexpr char kNotHttp[] = "AI Endpoint 必须是 HTTP 或 HTTPS 地址。";
constexpr char kCredentials[] = "请勿在 AI Endpoint 中包含账号或密码。";
constexpr char kNoKey[] = "未配置 API Key。可在设置中填写或设置 QUORVANE_API_KEY。";
constexpr char kKeyNeedsHttps[] = "带 API Key 的远程 AI 地址必须使用 HTTPS。";
constexpr char kClientInit[] = "AI 客户端初始化失败。";
constexpr char kTimeout[] = "AI 请求超时。";
constexpr char kNoConnection[] = "无法连接 AI 服务。";
constexpr char kInvalidBody[] = "AI 服务返回了无效 JSON。";
constexpr char kNoContent[] = "AI 响应缺少文本内容。";
constexpr char kReplyNotJson[] = "AI 返回的分析不是有效 JSON。";
constexpr char kReplyNotObject[] = "AI 返回的分析格式不正确。";
constexpr char kReplyEmpty[] = "AI 没有返回可用于命名的字段。";

constexpr char kSystemPrompt[] =
    "你是本地文件命名助手。只输出一个 JSON 对象，不要 Markdown。字段：detectedProject, documentType, title, "
    "version, authorOrOwner, detectedDate, reasoningSummary, confidence。reasoningSummary 不超过 80 字，"
    "confidence 为 0 到 1。不要编造文档中没有的事实。";

// The host of the default endpoint; a keyless request there can only fail.
constexpr char kPublicOpenAiHost[] = "api.openai.com";
constexpr char kCompletionsSuffix[] = "/chat/completions";

constexpr std::size_t kMaxNameChars = 240;
constexpr std::uint64_t kMinExcerpt = 200;
constexpr std::uint64_t kMaxExcerpt = 8000;
constexpr std::size_t kMaxBodyBytes = 1 << 20;
constexpr int kMaxJsonDepth = 64;

bool g_curl_ready = false;

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The stored key when it has content, else the first variable that is set (even to the empty
// text); no key at all is the empty text.
std::string resolve_key(const Settings& settings, const EnvLookup& env) {
  if (!trim_white_space(settings.apiKey).empty()) return settings.apiKey;
  for (const char* name : {"QUORVANE_API_KEY", "OPENAI_API_KEY"}) {
    auto value = env(name);
    if (value && is_valid_utf8(*value)) return *value;
  }
  return "";
}

// A key that would break out of its header line is never sent.
bool key_fits_header(std::string_view key) {
  return std::none_of(key.begin(), key.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string first_variable(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty() && is_valid_utf8(*value)) return *value;
  }
  return "";
}

// The proxy for this URL, read upper case first; loopback never goes through one.
std::string proxy_for(const Url& url, const EnvLookup& env) {
  if (is_loopback_host(url)) return "";
  if (url.scheme == "https") {
    return first_variable(env, {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  }
  return first_variable(env, {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
}

std::string user_message(std::string_view name, std::string_view excerpt) {
  std::string out = "文件名：";
  out += name;
  out += "\n文档摘录：\n";
  out += excerpt;
  out += "\n\n仅根据这些证据推断，无法判断的字段返回空字符串。";
  return out;
}

std::string request_body(const Settings& settings, std::string_view name, std::string_view excerpt) {
  // Plain json keeps object keys sorted by bytes, the order the endpoint is sent.
  nlohmann::json system = nlohmann::json::object();
  system["content"] = kSystemPrompt;
  system["role"] = "system";
  nlohmann::json user = nlohmann::json::object();
  user["content"] = user_message(name, excerpt);
  user["role"] = "user";
  nlohmann::json body = nlohmann::json::object();
  body["max_tokens"] = 420;
  body["messages"] = nlohmann::json::array({system, user});
  body["model"] = std::string(trim_white_space(settings.model));
  body["temperature"] = 0.1;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The end of the number token starting at `at`: the longest run of the characters a JSON number
// may hold. Whether that run is well-formed is the parser's question.
std::size_t number_run_end(std::string_view text, std::size_t at) {
  while (at < text.size() && (is_digit(text[at]) || text[at] == '-' || text[at] == '+' || text[at] == '.' ||
                              text[at] == 'e' || text[at] == 'E')) {
    ++at;
  }
  return at;
}

// True when `token` follows the JSON number grammar exactly.
bool is_json_number(std::string_view token) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < token.size() && is_digit(token[i])) ++i;
    return i > from;
  };
  if (i < token.size() && token[i] == '-') ++i;
  if (i < token.size() && token[i] == '0') {
    ++i;
  } else if (i >= token.size() || !digits()) {
    return false;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == token.size();
}

// Reads a JSON text of the endpoint: the answer body and the reply inside it alike. A leading
// byte-order mark is no part of a JSON text and refuses it, and so does nesting deeper than
// `max_depth`, checked before any tree is built. A number too large for a double is still a valid
// number; it reads as non-finite, which every field treats as it treats null, so it is read as
// null. Discarded when the text is not JSON.
nlohmann::json parse_endpoint_json(std::string_view text, int max_depth) {
  const nlohmann::json refused(nlohmann::json::value_t::discarded);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return refused;
  std::string rewritten;
  std::size_t copied = 0;
  bool in_string = false;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return refused;
      continue;
    }
    if (c == ']' || c == '}') {
      --depth;
      continue;
    }
    if (c != '-' && !is_digit(c)) continue;
    const std::size_t end = number_run_end(text, i);
    const std::string_view token = text.substr(i, end - i);
    if (is_json_number(token) && json_number_overflows(token)) {
      rewritten.append(text.substr(copied, i - copied));
      rewritten += "null";
      copied = end;
    }
    i = end - 1;
  }
  if (rewritten.empty()) return nlohmann::json::parse(text, nullptr, false);
  rewritten.append(text.substr(copied));
  return nlohmann::json::parse(rewritten, nullptr, false);
}

struct Exchange {
  CURL* curl = nullptr;
  bool headers_done = false;
  long status = 0;
  std::string body;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(exchange->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // 1xx blocks are followed by the real answer
      exchange->headers_done = true;
      exchange->status = code;
      if (code > 299) return 0;  // the body of a failed answer is not read
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  if (exchange->body.size() + length > kMaxBodyBytes) return 0;
  exchange->body.append(data, length);
  return length;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

// "/choices/0/message/content" as a string, walked by hand so nothing throws. As a JSON pointer,
// "0" names an array's first element or an object's member "0".
const std::string* reply_content(const nlohmann::json& answer) {
  const nlohmann::json* node = &answer;
  for (const char* token : {"choices", "0", "message", "content"}) {
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array() && std::string_view(token) == "0" && !node->empty()) {
      node = &(*node)[0];
    } else {
      return nullptr;
    }
  }
  return node->is_string() ? node->get_ptr<const std::string*>() : nullptr;
}

std::string text_field(const nlohmann::json& object, const char* name, std::size_t limit) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return "";
  return std::string(code_point_prefix(trim_white_space(it->get_ref<const std::string&>()), limit));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The endpoint of the settings as the request's address: HTTP or HTTPS only, without account or
// password, "/chat/completions" appended to a path that lacks it.
Result<Url> completions_url(const Settings& settings) {
  std::optional<Url> parsed = parse_url(trim_white_space(settings.apiEndpoint));
  if (!parsed) return error(kInvalidEndpoint);
  Url url = std::move(*parsed);
  if (url.scheme != "http" && url.scheme != "https") return error(kNotHttp);
  if (!url.username.empty() || !url.password.empty()) return error(kCredentials);
  std::string_view path = url.path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!ends_with(path, kCompletionsSuffix)) url.path = std::string(path) + kCompletionsSuffix;
  return url;
}

// Refuses, before any connection, a keyless call to the public endpoint (it can only fail) and a
// key sent in the clear to anything but a loopback address.
Status check_key_for(const Url& url, const std::string& key) {
  const std::string& host = *url.host;  // special URLs always have one
  if (key.empty() && host == kPublicOpenAiHost) return error(kNoKey);
  if (!key.empty() && url.scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
    return error(kKeyNeedsHttps);
  }
  return ok_status();
}

// One exchange being set up: the handle, its header list and what the callbacks fill in. It stays
// where it is made: the callbacks hold its address.
struct Call {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Exchange exchange;

  bool add_header(const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();  // `next` is the same list, grown
    headers.reset(next);
    return true;
  }
};

// A handle of the initialised HTTP layer with the headers every call sends.
Status open_call(Call& call) {
  init_http_client();
  if (!g_curl_ready) return error(kClientInit);
  call.curl.reset(curl_easy_init());
  if (!call.curl) return error(kClientInit);
  if (!call.add_header("Content-Type: application/json") || !call.add_header("Expect:")) return error(kClientInit);
  call.exchange.curl = call.curl.get();
  return ok_status();
}

// Every option of the POST of `body` to `url`; `body` must outlive the call. False when the
// client refuses one.
bool set_options(Call& call, const Url& url, const std::string& body, const AiClientOptions& options,
                 const EnvLookup& env) {
  const std::string target = serialize_url(url, false);
  const std::string proxy = proxy_for(url, env);
  const std::string no_proxy = first_variable(env, {"NO_PROXY", "no_proxy"});
  CURL* c = call.curl.get();
  bool set_ok = true;
  const auto set = [&](CURLcode code) { set_ok = set_ok && code == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, target.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.timeout_ms));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
  if (!options.ca_file.empty()) set(curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str()));
  // Both always set: an empty text keeps curl from reading the variables on its own terms.
  set(curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str()));
  set(curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str()));
  set(curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(c, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE));  // our headers never go to a proxy's CONNECT
  set(curl_easy_setopt(c, CURLOPT_POST, 1L));
  set(curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()));
  set(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  set(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(c, CURLOPT_HEADERDATA, &call.exchange));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body));
  set(curl_easy_setopt(c, CURLOPT_WRITEDATA, &call.exchange));
  return set_ok;
}

// The header list handed to the call, with the bearer line when there is a key.
Status set_headers(Call& call, const std::string& key) {
  if (!key.empty()) {
    // A control character would end the header line and start another one.
    if (!key_fits_header(key)) return error(kNoConnection);
    if (!call.add_header("Authorization: Bearer " + key)) return error(kClientInit);
  }
  if (curl_easy_setopt(call.curl.get(), CURLOPT_HTTPHEADER, call.headers.get()) != CURLE_OK) return error(kClientInit);
  return ok_status();
}

// The analysis in the answer of an exchange that ended with `rc`, or the message for how it failed.
Result<AiAnalysis> read_answer(const Exchange& exchange, CURLcode rc) {
  if (!exchange.headers_done) return error(rc == CURLE_OPERATION_TIMEDOUT ? kTimeout : kNoConnection);
  if (exchange.status < 200 || exchange.status > 299) {
    return error("AI 服务返回 HTTP " + decimal(static_cast<std::uint64_t>(exchange.status)) +
                 "。请检查地址、模型和凭据。");
  }
  // A body cut short (time-out, over the cap, a broken connection) is not an answer.
  if (rc != CURLE_OK) return error(kInvalidBody);
  const nlohmann::json answer = parse_endpoint_json(exchange.body, kMaxJsonDepth);
  if (answer.is_discarded()) return error(kInvalidBody);
  const std::string* content = reply_content(answer);
  if (content == nullptr) return error(kNoContent);
  return parse_ai_reply(*content);
}

}  // namespace

void init_http_client() {
  static std::once_flag once;
  std::call_once(once, [] { g_curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
}

Result<AiAnalysis> parse_ai_reply(std::string_view answer_text) {
  std::string_view text = trim_white_space(answer_text);
  if (starts_with(text, "```json")) {
    text.remove_prefix(7);
  } else if (starts_with(text, "```")) {
    text.remove_prefix(3);
  }
  text = trim_white_space(text);
  if (ends_with(text, "```")) text.remove_suffix(3);
  text = trim_white_space(text);

  // A reply is held to no depth of its own: it arrived inside a body that was.
  const nlohmann::json reply = parse_endpoint_json(text, std::numeric_limits<int>::max());
  if (reply.is_discarded()) return error(kReplyNotJson);
  if (!reply.is_object()) return error(kReplyNotObject);

  AiAnalysis analysis;
  analysis.detectedProject = text_field(reply, "detectedProject", 120);
  analysis.documentType = text_field(reply, "documentType", 80);
  analysis.title = text_field(reply, "title", 120);
  analysis.version = text_field(reply, "version", 30);
  analysis.authorOrOwner = text_field(reply, "authorOrOwner", 80);
  analysis.detectedDate = text_field(reply, "detectedDate", 30);
  analysis.reasoningSummary = text_field(reply, "reasoningSummary", 160);

  double confidence = 0.5;
  auto it = reply.find("confidence");
  if (it != reply.end() && it->is_number()) {
    const double value = it->get<double>();
    if (std::isfinite(value)) confidence = value;
  }
  analysis.confidence = std::clamp(confidence, 0.0, 1.0);

  if (analysis.detectedProject.empty() && analysis.documentType.empty() && analysis.title.empty()) {
    return error(kReplyEmpty);
  }
  return analysis;
}

Result<AiAnalysis> ai_analyze(const Settings& settings, std::string_view file_name, std::string_view text) {
  return ai_analyze(settings, file_name, text, AiClientOptions{});
}

Result<AiAnalysis> ai_analyze(const Settings& settings, std::string_view file_name, std::string_view text,
                              const AiClientOptions& options) {
  const EnvLookup env = options.getenv ? options.getenv : EnvLookup(process_env);
  ASSIGN_OR_RETURN(const Url url, completions_url(settings));
  const std::string key = resolve_key(settings, env);
  RETURN_IF_ERROR(check_key_for(url, key));

  const std::uint64_t limit = std::clamp(settings.maxAiTextLength, kMinExcerpt, kMaxExcerpt);
  const std::string body = request_body(settings, code_point_prefix(file_name, kMaxNameChars),
                                        code_point_prefix(text, static_cast<std::size_t>(limit)));
  Call call;
  RETURN_IF_ERROR(open_call(call));
  if (!set_options(call, url, body, options, env)) return error(kClientInit);
  RETURN_IF_ERROR(set_headers(call, key));
  const CURLcode rc = curl_easy_perform(call.curl.get());
  return read_answer(call.exchange, rc);
}

}  // namespace quorvane
