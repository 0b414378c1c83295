#include "transactions/path_checks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <optional>

#include "parsers/decode.h"
#include "platform/errno_text.h"
#include "platform/file_move.h"
#include "platform/folder_handles.h"
#include "platform/paths.h"
#include "platform/random_bytes.h"
#include "platform/second_copy.h"
#include "records/bytes.h"
#include "records/text.h"
#include "transactions/preview.h"

namespace quorvane {

namespace {

constexpr char kSourceOutside[] = "源文件不在 Workspace 内或不是普通文件。";
constexpr char kTargetInvalid[] = "目标目录无效。";

// The longest path and name the system accepts, in bytes (PATH_MAX counts the closing NUL).
constexpr std::size_t kMaxPathBytes = PATH_MAX - 1;
constexpr std::size_t kMaxNameBytes = NAME_MAX;

bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

// The entries of `folder` whose names equal `name` with ASCII case ignored, as paths. A name
// without ASCII letters has no other spelling, so only the exact entry is looked up.
std::vector<std::string> entries_ignoring_case(const std::string& folder, std::string_view name) {
  std::vector<std::string> found;
  if (ascii_lower(name) == ascii_upper(name)) {
    std::string exact = join_path(folder, std::string(name));
    if (path_exists(exact)) found.push_back(std::move(exact));
    return found;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    if (ascii_iequals(entry->d_name, name)) found.push_back(join_path(folder, entry->d_name));
  }
  ::closedir(dir);
  return found;
}


// "文件移动失败：{}" with the cause in words, and where the file went when its name was taken (or
// where the copy stands when the source could be given no name back).
Error move_failed(int code, const std::string& folder = {}, const SourceLeft& left = {}, const std::string& target = {}) {
  std::string text = "文件移动失败：" + move_failure_text(code);
  if (left.copy_left && !target.empty()) {
    text += "；文件现位于：" + target;
  } else if (left.name_taken && !left.kept_as.empty()) {
    text += "；原文件名已被另一个文件占用，文件现位于：" + join_path(folder, left.kept_as);
  }
  return error(std::move(text));
}

// A visible name of our own for a file whose numbered names are all taken or too long: short, so
// that every disk holds it, with the file's extension where it has a short one.
std::string recovered_name(const std::string& taken) {
  unsigned char bytes[8] = {};
  fill_random(bytes, sizeof bytes);
  std::string name = "quorvane-recovered-";
  append_hex(name, bytes, sizeof bytes);
  const std::size_t dot = taken.rfind('.');
  if (dot != std::string::npos && dot != 0 && taken.size() - dot <= 16) name += taken.substr(dot);
  return name;
}

}  // namespace

SpareName spare_names_in(const std::string& folder) {
  return [folder](const std::string& taken) {
    return find_free_versioned_name(join_path(folder, taken)).value_or(recovered_name(taken));
  };
}

bool same_path(std::string_view a, std::string_view b) {
  return is_absolute(a) == is_absolute(b) && path_components(a) == path_components(b);
}

bool path_inside(std::string_view root, std::string_view path) {
  if (!is_absolute(root) || !is_absolute(path)) return false;
  const std::vector<std::string_view> r = path_components(root);
  const std::vector<std::string_view> p = path_components(path);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return false;
  }
  return true;
}

std::string parent_path(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && !is_absolute(path))) return {};
  std::string out = is_absolute(path) ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out;
}

std::string_view last_component(std::string_view path) {
  const std::vector<std::string_view> parts = path_components(path);
  return parts.empty() ? std::string_view() : parts.back();
}

Result<std::string> check_workspace_folder(const Workspace& workspace) {
  if (!workspace.rootPath) return error("请先选择 Workspace 文件夹。");
  Result<std::string> root = canonical_path(*workspace.rootPath);
  if (!root.ok()) return error("Workspace 文件夹无法访问：" + root.message());
  struct stat st {};
  if (::stat(root->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return error("Workspace 路径不是文件夹。");
  return root;
}

Status check_source_file(const std::string& root, const std::string& source) {
  Result<std::string> canonical = canonical_path(source);
  if (!canonical.ok()) return error("源文件不存在，请重新扫描。");
  if (!path_inside(root, *canonical)) return error(kSourceOutside);
  struct stat st {};
  // Only a true regular file: a FIFO or device could block whoever opens it.
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return error(kSourceOutside);
  if (::lstat(source.c_str(), &st) != 0) return error("无法检查源文件：" + errno_text(errno));
  if (S_ISLNK(st.st_mode)) return error("不允许整理符号链接。");
  return ok_status();
}

namespace {

Status check_target(const std::string& root, const std::string& target, bool within_limits) {
  if (!is_absolute(target)) return error("目标路径不在 Workspace 内。");
  const std::vector<std::string_view> parts = path_components(target);
  for (std::string_view part : parts) {
    if (part == "." || part == "..") return error(kTargetInvalid);
  }
  // A target the system cannot hold would only fail later, at the move.
  if (within_limits && !path_fits_system_limits(target)) return error(kTargetInvalid);

  std::string ancestor = parent_path(target);
  struct stat st {};
  while (!ancestor.empty() && ::stat(ancestor.c_str(), &st) != 0) {
    if (ancestor == "/") {
      ancestor.clear();
      break;
    }
    ancestor = parent_path(ancestor);
  }
  if (ancestor.empty()) return error(kTargetInvalid);

  Result<std::string> canonical = canonical_path(ancestor);
  if (!canonical.ok()) return error("无法验证目标目录：" + canonical.message());
  if (!path_inside(root, *canonical)) return error("目标目录通过链接指向 Workspace 外。");
  return ok_status();
}

}  // namespace

Status check_target_path(const std::string& root, const std::string& target) {
  return check_target(root, target, true);
}

Status check_restored_path(const std::string& root, const std::string& target) {
  return check_target(root, target, false);
}

bool path_fits_system_limits(std::string_view path) {
  if (path.size() > kMaxPathBytes) return false;
  for (std::string_view part : path_components(path)) {
    if (part.size() > kMaxNameBytes) return false;
  }
  return true;
}

Result<WorkspaceRoot> open_workspace_root(const std::string& root) {
  WorkspaceRoot opened{root, UniqueFd()};
  if (const int code = open_folder(root, opened.fd); code != 0) return error("Workspace 文件夹无法访问：" + errno_text(code));
  return opened;
}

int open_folder_in(const WorkspaceRoot& root, const std::string& folder, UniqueFd& out) {
  if (!path_inside(root.path, folder)) return EXDEV;
  const std::vector<std::string_view> parts = path_components(folder);
  std::string relative;
  for (std::size_t i = path_components(root.path).size(); i < parts.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += parts[i];
  }
  return open_folder_beneath(root.fd.get(), relative, out);
}

namespace {

// The terms one move of an item is given (the journal's ledger of its own entries, free names
// beside the source, the access to give a copy), and where the move says it left the file.
class MoveTerms {
 public:
  MoveTerms(const ItemRecord* record, const std::string& source_folder, const std::string& target_folder,
            const FileAccess* access) {
    if (record != nullptr) ledger_.emplace(*record, source_folder, target_folder);
    terms_.access = access;
    terms_.spare_name = spare_names_in(source_folder);
    terms_.ledger = ledger_ ? &ledger_->ledger() : nullptr;
    terms_.left = &left_;
  }
  MoveTerms(const MoveTerms&) = delete;
  MoveTerms& operator=(const MoveTerms&) = delete;

  const CopyTerms& terms() const { return terms_; }
  const SourceLeft& left() const { return left_; }
  // The answer to a move refused because the journal could not record an entry; nothing otherwise.
  std::optional<Error> not_recorded(int code) const {
    if (code != kNotRecorded || !ledger_) return std::nullopt;
    return error("文件移动失败：无法记录文件操作：" + ledger_->failure());
  }

 private:
  std::optional<JournalLedger> ledger_;
  SourceLeft left_;
  CopyTerms terms_;
};

}  // namespace

Status move_file(const WorkspaceRoot& root, const std::string& source, const std::string& target,
                 const MoveStepNote& note, std::string_view expected_sha256, const FileAccess* access,
                 const ItemRecord* record) {
  const std::string source_name(last_component(source));
  const std::string target_name(last_component(target));
  if (source_name.empty() || target_name.empty()) return move_failed(EINVAL);
  UniqueFd from;
  UniqueFd to;
  const std::string source_folder = parent_path(source);
  const std::string target_folder = parent_path(target);
  if (const int code = open_folder_in(root, source_folder, from); code != 0) return move_failed(code);
  if (const int code = open_folder_in(root, target_folder, to); code != 0) return move_failed(code);
  struct stat st {};
  if (::fstatat(to.get(), target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return error("目标路径已被占用。");
  const MoveTerms terms(record, source_folder, target_folder, access);
  const int code =
      move_between_folders(from.get(), source_name, to.get(), target_name, note, expected_sha256, terms.terms());
  if (std::optional<Error> failure = terms.not_recorded(code)) return *failure;
  // A name the disk refuses is named, so the user knows which file to rename.
  if (code == ENAMETOOLONG) return error("文件移动失败：" + move_failure_text(code) + "：" + target);
  if (code != 0) return move_failed(code, source_folder, terms.left(), target);
  return ok_status();
}

Result<bool> remove_duplicate(const WorkspaceRoot& root, const std::string& path, const std::string& kept,
                              std::string_view sha256, const ItemRecord* record) {
  const std::string name(last_component(path));
  const std::string kept_name(last_component(kept));
  if (name.empty() || kept_name.empty()) return move_failed(EINVAL);
  UniqueFd dir;
  UniqueFd kept_dir;
  const std::string folder = parent_path(path);
  if (const int code = open_folder_in(root, folder, dir); code != 0) return move_failed(code);
  if (const int code = open_folder_in(root, parent_path(kept), kept_dir); code != 0) return move_failed(code);
  struct stat st {};
  if (::fstatat(kept_dir.get(), kept_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return move_failed(errno);
  if (!S_ISREG(st.st_mode)) return move_failed(EINVAL);
  const MoveTerms terms(record, folder, parent_path(kept), nullptr);
  const int code = remove_second_copy(dir.get(), name, sha256, kept_dir.get(), kept_name, terms.terms());
  if (code == kKeptNameNotSeparate && terms.left().kept_as.empty()) return false;
  if (std::optional<Error> failure = terms.not_recorded(code)) return *failure;
  if (code != 0) return move_failed(code, folder, terms.left());
  return true;
}

bool folders_copy_between(const WorkspaceRoot& root, const std::string& a, const std::string& b) {
  UniqueFd first;
  UniqueFd second;
  if (open_folder_in(root, a, first) != 0 || open_folder_in(root, b, second) != 0) return true;
  return moves_copy_between(first.get(), second.get());
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool path_occupied(const std::string& path) {
  if (path_exists(path)) return true;
  const std::vector<std::string_view> parts = path_components(path);
  // Folders that exist as spelt are followed as they are; from the first component that does not,
  // every spelling with ASCII case ignored is followed, since the index takes a file in
  // "SUB/a.pdf" for one in "sub/a.pdf".
  std::string exact = is_absolute(path) ? "/" : ".";
  std::size_t i = 0;
  for (; i + 1 < parts.size(); ++i) {
    std::string next = join_path(exact, std::string(parts[i]));
    if (!path_exists(next)) break;
    exact = std::move(next);
  }
  std::vector<std::string> spellings{exact};
  for (; i < parts.size(); ++i) {
    std::vector<std::string> next;
    for (const std::string& folder : spellings) {
      for (std::string& entry : entries_ignoring_case(folder, parts[i])) next.push_back(std::move(entry));
    }
    if (next.empty()) return false;
    spellings = std::move(next);
  }
  return !parts.empty();
}

bool same_path_ignoring_case(std::string_view a, std::string_view b) {
  return ascii_iequals(parsers::decode_utf8_lossy(a), parsers::decode_utf8_lossy(b));
}

}  // namespace quorvane
