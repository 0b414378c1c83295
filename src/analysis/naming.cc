/*
 * Turns a FileAnalysis into a suggested file name through a naming template, and checks suggested
 * names and folders against Windows rules and a 255-byte limit. render_naming_template validates
 * the template again, puts each field's cleaned value in its placeholder, cleans the whole text,
 * then cuts the stem so that the stem, dot and extension fit both budgets. sanitize_file_name_part
 * does the cleaning for rendering, and also serves as a test: check_suggested_name refuses a stem
 * that cleans to nothing, and check_suggested_folder refuses a segment that cleaning would change.
 * split_suggested_folder expects a folder that check_suggested_folder has accepted.
 */
#include "analysis/naming.h"

#include <array>
#include <cstdint>

#include "records/text.h"

namespace quorvane {

namespace {

constexpr std::size_t kMaxTemplateChars = 120;
// Covers the whole rendered name, dot and extension included, in UTF-16 units. A rendered name
// therefore always fits the 240-unit and 255-byte limits of check_suggested_name.
constexpr std::size_t kRenderedNameBudget = 200;
constexpr std::size_t kMaxNameUnits = 240;
constexpr std::size_t kMaxFolderBytes = 300;
constexpr std::size_t kMaxSegmentUnits = 200;
// The file system's own limit on one name or folder segment, in bytes of UTF-8.
constexpr std::size_t kMaxNameBytes = 255;

// The stem used when the filled-in template cleans down to nothing.
constexpr char kUnnamed[] = "未命名文档";

constexpr char kTemplateLength[] = "命名模板应为 1–120 个字符。";
constexpr char kTemplateUnclosed[] = "命名模板的大括号未闭合。";
constexpr char kTemplateBadField[] = "不支持的命名字段：{";
constexpr char kTemplateBadChar[] = "命名模板包含无效字符。";
constexpr char kTemplateNoField[] = "命名模板至少需要一个字段。";

constexpr char kNameEmptyOrLong[] = "建议文件名为空或过长。";
constexpr char kNameForbidden[] = "建议文件名包含 Windows 不允许的字符。";
constexpr char kNameExtension[] = "建议文件名必须保留原扩展名。";
constexpr char kNameNoContent[] = "建议文件名无有效内容。";
constexpr char kNameReserved[] = "建议文件名使用了 Windows 保留设备名。";

constexpr char kFolderOutside[] = "建议目录必须位于 Workspace 内。";
constexpr char kFolderParentOrAbsolute[] = "建议目录不能包含上级或绝对路径。";
constexpr char kFolderBadSegment[] = "建议目录包含无效路径片段。";

// The six fields in the order rendering replaces them.
struct Field {
  std::string_view name;
  // The FileAnalysis string whose cleaned value replaces this placeholder.
  std::string FileAnalysis::*member;
};
const std::array<Field, 6> kFields = {{
    {"project", &FileAnalysis::detectedProject},
    {"title", &FileAnalysis::title},
    {"type", &FileAnalysis::documentType},
    {"date", &FileAnalysis::detectedDate},
    {"version", &FileAnalysis::version},
    {"owner", &FileAnalysis::authorOrOwner},
}};

// Exact, case-sensitive comparison, so "{Title}" is not a known field.
bool is_known_field(std::string_view name) {
  for (const Field& f : kFields) {
    if (f.name == name) return true;
  }
  return false;
}

// C0 controls, DEL and the C1 range, compared by code point.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Used twice: sanitize_file_name_part drops these code points, and check_suggested_name refuses a
// name that contains any.
bool is_forbidden(char32_t cp) {
  if (is_control(cp)) return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return false;
  }
}

// "_" and the white space that is not a control character; runs of these become one "_".
bool is_name_separator(char32_t cp) {
  return cp == '_' || (is_white_space(cp) && !is_control(cp));
}

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Only ASCII bytes, so trimming byte by byte never splits a multi-byte UTF-8 character.
bool is_trimmed_char(char c) { return c == ' ' || c == '.' || c == '_'; }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  // The search resumes after the inserted text, so a value that contains the placeholder is not
  // replaced again within the same pass.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Absolute by Windows rules: "C:\", a UNC share "\\server\share", or a device/verbatim prefix.
bool is_absolute_windows_path(std::string_view p) {
  // Drive-rooted form, e.g. "C:\docs" or "c:/docs".
  if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_path_separator(p[2])) {
    return true;
  }
  if (p.size() < 2 || !is_path_separator(p[0]) || !is_path_separator(p[1])) return false;
  // "\\.\" and "\\?\" prefixes.
  if (p.size() >= 4 && (p[2] == '.' || p[2] == '?') && is_path_separator(p[3])) return true;
  std::size_t server_end = 2;
  while (server_end < p.size() && !is_path_separator(p[server_end])) ++server_end;
  // A UNC path needs a non-empty server name followed by a separator. "\\server" alone fails this
  // test, and check_suggested_folder then refuses it by its leading separator.
  if (server_end == 2 || server_end >= p.size()) return false;
  const std::size_t share_begin = server_end + 1;
  // The share name must be non-empty: "\\srv\share" is absolute, "\\srv\\x" is not.
  return share_begin < p.size() && !is_path_separator(p[share_begin]);
}

}  // namespace

Status validate_naming_template(std::string_view tmpl) {
  const std::size_t chars = count_code_points(tmpl);
  // Length is counted in code points, not bytes.
  if (chars == 0 || chars > kMaxTemplateChars) return error(kTemplateLength);

  // Positions of the "}" that close a placeholder; any other "}" is stray.
  std::vector<std::size_t> closers;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) return error(kTemplateUnclosed);
    // Everything up to the next "}" is taken as the name, so "{ti{tle}" reads the name "ti{tle"
    // and is refused as an unknown field.
    const std::string_view name = tmpl.substr(open + 1, close - open - 1);
    if (!is_known_field(name)) {
      return error(std::string(kTemplateBadField) + std::string(name) + "}");
    }
    closers.push_back(close);
    pos = close + 1;
  }

  // The closers were recorded in ascending order, so a single forward walk matches them. Any other
  // "}" is stray: "{date}}x" fails at its second "}".
  std::size_t next_closer = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '}') continue;
    if (next_closer < closers.size() && closers[next_closer] == i) {
      ++next_closer;
      continue;
    }
    return error(kTemplateBadChar);
  }

  // A template yields one name, never a path.
  if (tmpl.find_first_of("/\\") != std::string_view::npos) return error(kTemplateBadChar);
  if (closers.empty()) return error(kTemplateNoField);
  return ok_status();
}

Result<std::string> render_naming_template(std::string_view tmpl, const FileAnalysis& analysis) {
  RETURN_IF_ERROR(validate_naming_template(tmpl));

  std::string text(tmpl);
  for (const Field& f : kFields) {
    const std::string placeholder = "{" + std::string(f.name) + "}";
    // An empty field leaves its surrounding separators behind: "{project}_{title}" with no project
    // becomes "_Report", which the next cleaning trims to "Report".
    replace_all(text, placeholder, sanitize_file_name_part(analysis.*f.member));
  }
  // Cleaning the whole text collapses separator runs between fields and strips the ends.
  std::string name = sanitize_file_name_part(text);
  if (name.empty()) name = kUnnamed;

  const std::string extension = ascii_lower(sanitize_file_name_part(analysis.extension));
  // Worked example: extension "docx" reserves 5 units and 5 bytes, which leaves a stem budget of
  // 195 UTF-16 units and 250 bytes.
  const std::size_t reserved = extension.empty() ? 0 : count_utf16_units(extension) + 1;
  const std::size_t budget = reserved >= kRenderedNameBudget ? 0 : kRenderedNameBudget - reserved;
  const std::size_t reserved_bytes = extension.empty() ? 0 : extension.size() + 1;
  const std::size_t byte_budget = reserved_bytes >= kMaxNameBytes ? 0 : kMaxNameBytes - reserved_bytes;

  // The stem is cut to the UTF-16 budget first, then to the byte budget.
  std::string answer(utf8_byte_prefix(utf16_prefix(name, budget), byte_budget));
  if (!extension.empty()) {
    answer += '.';
    answer += extension;
  }
  return answer;
}

// Walks the text one code point at a time. Forbidden code points are dropped, and each run of
// separators becomes one "_" that is never placed first. The result is then trimmed of ' ', '.'
// and '_' at both ends, and "_" is put in front of a reserved device name. Traces: "  a  b." gives
// "a_b", "a :b" gives "a_b", "a:b" gives "ab", and "con" gives "_con".
std::string sanitize_file_name_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool last_was_separator = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (is_forbidden(cp)) continue;
    if (is_name_separator(cp)) {
      // A separator seen while the output is still empty is dropped. A trailing "_" is removed by
      // the trim below.
      if (!out.empty() && !last_was_separator) {
        out += '_';
        last_was_separator = true;
      }
      continue;
    }
    // A malformed byte decodes to U+FFFD over one byte; write the replacement so the
    // output stays valid UTF-8.
    if (cp == 0xFFFD && pos - start == 1) {
      append_utf8(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
    last_was_separator = false;
  }

  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && is_trimmed_char(out[begin])) ++begin;
  while (end > begin && is_trimmed_char(out[end - 1])) --end;
  std::string trimmed = out.substr(begin, end - begin);
  // With the leading "_" the name is no longer a device name.
  if (is_reserved_device_name(trimmed)) return "_" + trimmed;
  return trimmed;
}

// Compares the part before the first dot, without trailing dots, spaces or Unicode white space,
// against the list in ASCII upper case. Examples: "nul.tar.gz" and "com1 .txt" are reserved, but "
// con" is not, because leading white space is kept.
bool is_reserved_device_name(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::size_t dot = name.find('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);

  // Trailing White_Space only; leading white space makes a different name.
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // `end` ends up as the byte offset just after the last code point that is not white space.
    if (!is_white_space(next_code_point(name, pos))) end = pos;
  }
  name = name.substr(0, end);
  // A name made only of dots or white space, such as "...", is not a device name.
  if (name.empty()) return false;

  static constexpr std::array<std::string_view, 24> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
      "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
      "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
  const std::string upper = ascii_upper(name);
  for (std::string_view r : kReserved) {
    if (upper == r) return true;
  }
  return false;
}

// The rules are tested in order, and the first one that fails supplies the message.
Status check_suggested_name(std::string_view name, std::string_view extension) {
  if (name.empty() || name == "." || name == "..") return error(kNameEmptyOrLong);
  if (count_utf16_units(name) > kMaxNameUnits || name.size() > kMaxNameBytes) return error(kNameEmptyOrLong);
  if (name.back() == '.' || name.back() == ' ') return error(kNameForbidden);
  std::size_t pos = 0;
  while (pos < name.size()) {
    if (is_forbidden(next_code_point(name, pos))) return error(kNameForbidden);
  }

  const std::string_view stem = file_name_stem(name);
  const std::string_view own_extension = file_name_extension(name).value_or("");
  // The check is ASCII case-insensitive, so "Report.PDF" keeps the extension "pdf". A name with no
  // extension passes only when `extension` is empty.
  if (!ascii_iequals(own_extension, extension)) return error(kNameExtension);
  // A stem made only of separators, dots or spaces cleans to empty and is refused.
  if (sanitize_file_name_part(stem).empty()) return error(kNameNoContent);
  if (is_reserved_device_name(stem)) return error(kNameReserved);
  return ok_status();
}

Status check_suggested_folder(std::string_view folder) {
  // Empty means the workspace itself.
  if (folder.empty()) return ok_status();
  // Both a folder longer than 300 bytes and an absolute path get the same message.
  if (folder.size() > kMaxFolderBytes || is_absolute_windows_path(folder)) {
    return error(kFolderOutside);
  }
  // Any prefix or root left after the absolute test ("C:x", "\x", "\\server") is refused.
  if (is_path_separator(folder[0]) ||
      (folder.size() >= 2 && is_ascii_letter(folder[0]) && folder[1] == ':')) {
    return error(kFolderParentOrAbsolute);
  }

  // A "." as the first non-empty segment is refused ("./a"), while a later one is skipped
  // ("a/./b"). Empty segments, from doubled or trailing separators, are skipped; `begin <= size`
  // lets the loop reach the final empty segment and end.
  bool first = true;
  std::size_t begin = 0;
  while (begin <= folder.size()) {
    std::size_t end = begin;
    while (end < folder.size() && !is_path_separator(folder[end])) ++end;
    const std::string_view segment = folder.substr(begin, end - begin);
    begin = end + 1;
    if (segment.empty()) continue;
    if (segment == ".") {
      if (first) return error(kFolderParentOrAbsolute);
      continue;
    }
    first = false;
    if (segment == "..") return error(kFolderParentOrAbsolute);
    if (count_utf16_units(segment) > kMaxSegmentUnits || segment.size() > kMaxNameBytes) {
      return error(kFolderBadSegment);
    }
    // Each segment must already be clean: "a b" (which would become "a_b"), "con", " x" and "x."
    // are all refused.
    if (sanitize_file_name_part(segment) != segment) return error(kFolderBadSegment);
  }
  return ok_status();
}

std::string truncate_to_utf16_budget(std::string_view text, std::size_t budget) {
  return std::string(utf16_prefix(text, budget));
}

std::vector<std::string> split_suggested_folder(std::string_view folder) {
  std::vector<std::string> segments;
  std::size_t begin = 0;
  while (begin <= folder.size()) {
    std::size_t end = begin;
    while (end < folder.size() && !is_path_separator(folder[end])) ++end;
    const std::string_view segment = folder.substr(begin, end - begin);
    // Splits at the same points as check_suggested_folder: "a\b/./c/" gives "a", "b", "c".
    if (!segment.empty() && segment != ".") segments.emplace_back(segment);
    begin = end + 1;
  }
  return segments;
}

}  // namespace quorvane
