// The chat-completions client: one document out, naming fields back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "records/records.h"
#include "records/result.h"

namespace quorvane {

// Initialises the HTTP layer once for the process; safe to call repeatedly and from any
// thread, but call it from main before starting threads.
void init_http_client();

// What a call may change for tests; the defaults are the production client.
struct AiClientOptions {
  long timeout_ms = 25000;  // whole exchange: connecting, sending, reading
  // A PEM file of trusted roots used instead of the system bundle; empty: the system bundle.
  std::string ca_file;
  // Reads one environment variable (the key and proxy variables); empty: the process environment.
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// The whole exchange for one document; blocks for at most the time-out plus local work.
Result<AiAnalysis> ai_analyze(const Settings& settings, std::string_view file_name, std::string_view text);
Result<AiAnalysis> ai_analyze(const Settings& settings, std::string_view file_name, std::string_view text,
                              const AiClientOptions& options);

// Turns the model's answer text (possibly fenced) into the record, or one message.
Result<AiAnalysis> parse_ai_reply(std::string_view answer_text);

}  // namespace quorvane
