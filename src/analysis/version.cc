/*
 * Infers versions from file names. detect_version reads an explicit version token from the stem.
 * version_group_key reduces a name to the key its versions share: "Report_v2.docx" and
 * "report-v3.docx" both give "report". infer_group_versions groups files by that key and numbers
 * each group from 1 by modification time.
 */
#include "analysis/version.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "analysis/naming.h"
#include "records/bytes.h"
#include "records/text.h"

namespace quorvane {

namespace {

// Tested in order and at most one removed; a longer suffix ending in a shorter one comes first.
constexpr std::array<std::string_view, 10> kCopySuffixes = {
    "最终版2", "最终版", "修改版", "修改稿", "最新版", "- 副本", "_副本", "副本", "(1)", "（1）"};

// A token numbered 0 or above this limit is not a version.
constexpr std::uint32_t kMaxVersion = 999;

bool is_token_separator(char c) { return c == ' ' || c == '-' || c == '_'; }

// The token's text after its leading "v"s when it is a version token.
std::optional<std::string_view> version_rest(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size() && (token[i] == 'v' || token[i] == 'V')) ++i;
  // One or more leading "v"s are required; "vv2" is accepted and detect_version answers "v2".
  if (i == 0) return std::nullopt;
  const std::string_view rest = token.substr(i);
  std::string_view digits = rest;
  // The '+' is skipped when checking digits but stays in the returned text, giving "v+5".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    // Stop growing past the limit; leading zeros never overflow.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'),
                                    kMaxVersion + 1);
  }
  // Leading zeros are allowed: "v0002" has the value 2 and is answered as "v0002".
  if (value < 1 || value > kMaxVersion) return std::nullopt;
  return rest;
}

}  // namespace

std::optional<std::string> detect_version(std::string_view file_name) {
  const std::string_view stem = file_name_stem(file_name);
  std::size_t end = stem.size();
  while (true) {
    std::size_t begin = end;
    while (begin > 0 && !is_token_separator(stem[begin - 1])) --begin;
    if (auto rest = version_rest(stem.substr(begin, end - begin))) {
      return "v" + std::string(*rest);
    }
    if (begin == 0) return std::nullopt;
    // Skips the separator before the token just tried.
    end = begin - 1;
  }
}

std::string strip_copy_suffixes(std::string_view stem) {
  for (std::string_view suffix : kCopySuffixes) {
    if (stem.ends_with(suffix)) {
      // Only the first matching suffix is removed: "Plan(1)(1)" becomes "Plan(1)".
      stem.remove_suffix(suffix.size());
      break;
    }
  }
  return sanitize_file_name_part(stem);
}

std::string version_group_key(std::string_view file_name) {
  std::string base = strip_copy_suffixes(file_name_stem(file_name));
  while (!base.empty() && is_digit(base.back())) base.pop_back();
  while (!base.empty() && (base.back() == 'v' || base.back() == 'V' || base.back() == '_' ||
                           base.back() == '-')) {
    base.pop_back();
  }
  // Lower-casing lets names that differ only in case share a group.
  return unicode_lower(base);
}

std::unordered_map<std::string, std::uint64_t> infer_group_versions(
    const std::vector<FileRecord>& files) {
  // Groups keep their members in input order; the index map finds a key's group.
  std::unordered_map<std::string, std::size_t> group_of_key;
  std::vector<std::vector<const FileRecord*>> groups;
  for (const FileRecord& file : files) {
    std::string key = version_group_key(file.name);
    if (key.empty()) continue;
    // A key seen for the first time gets the index of a new group.
    auto [it, inserted] = group_of_key.try_emplace(std::move(key), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(&file);
  }

  std::unordered_map<std::string, std::uint64_t> numbers;
  numbers.reserve(files.size());
  for (auto& group : groups) {
    if (group.size() > 1) {
      std::stable_sort(group.begin(), group.end(), [](const FileRecord* a, const FileRecord* b) {
        // Files with no modification time sort first. Equal times fall back to name bytes, and
        // stable_sort keeps input order when both are equal.
        if (a->modifiedAt != b->modifiedAt) {
          if (!a->modifiedAt) return true;
          if (!b->modifiedAt) return false;
          return *a->modifiedAt < *b->modifiedAt;
        }
        return a->name < b->name;
      });
    }
    std::uint64_t n = 0;
    // Numbers count up from 1 in sorted order within each group.
    for (const FileRecord* file : group) numbers[file->id] = ++n;
  }
  return numbers;
}

}  // namespace quorvane
