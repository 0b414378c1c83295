// One row of the command table: the arguments a command takes, each declared by key and type in
// decoding order, and a body that reads them back by key. A body that reads a key its row does not
// declare, or uses a value as another type, does not compile.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/command_reply.h"
#include "jobs/progress.h"
#include "records/json_args.h"
#include "state/app_state.h"

namespace quorvane::command_row {

// A string literal as a template argument: the key of an argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&s)[N]) {  // NOLINT: implicit, so that Text<"name"> reads plainly
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// What one call brings: the command name, its arguments as sent (nothing when not JSON), and
// what the shell supplies.
struct CallInput {
  std::string_view command;
  const std::optional<nlohmann::ordered_json>& args;
  const SharedAppState& state;
  const AppHandle& app;
};

// The shell's refusal of an argument that cannot be decoded.
inline std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  std::string m = "invalid args `";
  m += key;
  m += "` for command `";
  m += command;
  m += "`: ";
  m += reason;
  return m;
}

// The value type a decoder answers.
template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};

// A key of the page's argument object, read by `Decoder`; an optional one reads a missing key and
// null both as absent.
template <Key K, auto Decoder, bool Optional>
struct PageArg {
  static constexpr std::string_view key = K.view();
  using Decoded = typename ResultValue<decltype(Decoder(std::declval<const nlohmann::ordered_json&>()))>::type;
  using Value = std::conditional_t<Optional, std::optional<Decoded>, Decoded>;

  // The refusal, or nothing when `out` holds the value.
  static std::optional<std::string> decode(const CallInput& in, Value& out) {
    const std::string command(in.command);
    const std::string name(key);
    if (!in.args) {
      return invalid_args(key, command,
                          "command " + command + " expected a value for key " + name +
                              " but the IPC call used a bytes payload");
    }
    const nlohmann::ordered_json* value = nullptr;
    if (in.args->is_object()) {
      auto it = in.args->find(name);
      if (it != in.args->end()) value = &*it;
    }
    if (value == nullptr || (Optional && value->is_null())) {
      if (Optional) return std::nullopt;  // `out` is already absent
      return invalid_args(key, command, "command " + command + " missing required key " + name);
    }
    auto decoded = Decoder(*value);
    if (!decoded.ok()) return invalid_args(key, command, decoded.message());
    out = std::move(decoded).value();
    return std::nullopt;
  }
};

// The kinds of keys the commands take: a string, a list of strings, a boolean, the two records.
template <Key K>
using Text = PageArg<K, decode_string_arg, false>;
template <Key K>
using OptionalText = PageArg<K, decode_string_arg, true>;
template <Key K>
using TextList = PageArg<K, decode_string_list_arg, false>;
template <Key K>
using OptionalTextList = PageArg<K, decode_string_list_arg, true>;
template <Key K>
using Flag = PageArg<K, decode_bool_arg, false>;
template <Key K>
using Patch = PageArg<K, decode_analysis_patch_arg, false>;
template <Key K>
using SettingsObject = PageArg<K, decode_settings_arg, false>;

// The shared state, from the shell; its place among the keys decides which refusal comes first.
struct State {
  static constexpr std::string_view key = "state";
  using Value = SharedAppState;
  static std::optional<std::string> decode(const CallInput& in, Value& out) {
    if (!in.state) return "state not managed for field `state` on command `" + std::string(in.command) + "`";
    out = in.state;
    return std::nullopt;
  }
};

// The handle through which a job sends its progress events, from the shell.
struct App {
  static constexpr std::string_view key = "app";
  using Value = AppHandle;
  static std::optional<std::string> decode(const CallInput& in, Value& out) {
    out = in.app;
    return std::nullopt;
  }
};

// The decoded arguments of one call, in the row's order.
template <typename... P>
struct Args {
  std::tuple<typename P::Value...> values;
};

// The position of the argument named `key` among P, or sizeof...(P) when none has it.
template <typename... P>
constexpr std::size_t index_of(std::string_view key) {
  std::size_t i = 0;
  (void)((P::key == key ? false : (++i, true)) && ...);
  return i;
}

// True when no key appears twice among P.
template <typename... P>
constexpr bool keys_distinct() {
  constexpr std::string_view keys[] = {P::key..., ""};
  for (std::size_t i = 0; i < sizeof...(P); ++i) {
    for (std::size_t j = i + 1; j < sizeof...(P); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

// The value of the argument named K.
template <Key K, typename... P>
const auto& arg(const Args<P...>& call) {
  constexpr std::size_t i = index_of<P...>(K.view());
  static_assert(i < sizeof...(P), "the command's row declares no argument of this key");
  return std::get<(i < sizeof...(P) ? i : 0)>(call.values);
}

// The shared state of a row that declares it.
template <typename... P>
AppState& st(const Args<P...>& call) {
  return *arg<"state">(call);
}

// Decodes P in order; the refusal of the first that fails.
template <typename... P>
std::optional<std::string> decode_args(const CallInput& in, Args<P...>& call) {
  std::optional<std::string> refusal;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(... && !(refusal = P::decode(in, std::get<I>(call.values))));
  }(std::index_sequence_for<P...>{});
  return refusal;
}

// Decodes a call for the row P... and runs `Body` with the values, or answers the refusal.
template <typename Body, typename... P>
CommandReply decode_and_run(const CallInput& in) {
  Args<P...> call;
  if (std::optional<std::string> refusal = decode_args(in, call)) return {false, std::move(*refusal)};
  return Body{}(std::as_const(call));
}

// Decodes one call for a row and runs its body.
using Runner = CommandReply (*)(const CallInput& in);

// A row of the table as the dispatch keeps it.
struct Row {
  std::string_view name;
  const char* workerFailure;  // long-running commands only: the prefix of a fault's answer
  Runner run;
};

// A command whose body runs inline on the caller's thread.
template <typename... P, typename Body>
constexpr Row row(std::string_view name, Body) {
  static_assert(keys_distinct<P...>(), "a key appears twice in the command's row");
  static_assert(std::is_empty_v<Body>, "a body captures nothing");
  return {name, nullptr, &decode_and_run<Body, P...>};
}

// A long-running command: the whole call moves to a worker, which decodes and runs it there.
template <typename... P, typename Body>
constexpr Row task(std::string_view name, const char* worker_failure, Body) {
  static_assert(keys_distinct<P...>(), "a key appears twice in the command's row");
  static_assert(std::is_empty_v<Body>, "a body captures nothing");
  return {name, worker_failure, &decode_and_run<Body, P...>};
}

}  // namespace quorvane::command_row
