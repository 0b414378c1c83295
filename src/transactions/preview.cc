/*
 * Builds a dry-run plan for the selected files and stores it for later execution. create_preview
 * checks the id list and the workspace folder, then calls plan_file for each id in order.
 * plan_file checks the file against the index and the disk, builds its target from the suggested
 * name and folder, and classifies it through target_conflict and change_kind. The Plan carries
 * seen ids and claimed targets across files, so repeats and collisions between selected files are
 * caught. Only after every file is planned is the preview, with one snapshot per item, serialized
 * and inserted with its expiry.
 */
#include "transactions/preview.h"

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "analysis/naming.h"
#include "database/ids.h"
#include "database/journal.h"
#include "database/queries.h"
#include "parsers/decode.h"
#include "platform/paths.h"
#include "records/json.h"
#include "records/records.h"
#include "records/text.h"
#include "transactions/path_checks.h"

namespace quorvane {

namespace {

// Kept equal to the 1000 named in create_preview's refusal message.
constexpr std::size_t kMaxPreviewFiles = 1000;
constexpr int kFreeNameTries = 100;
constexpr std::size_t kMaxFreeNameChars = 200;

// The working state of one create_preview call.
struct Plan {
  std::string root;
  bool move_files = false;
  // A repeated id refuses the whole call, not just its item.
  std::unordered_set<std::string> seen_ids;
  // Lower-cased through unicode_lower after lossy decoding, so two selected targets differing only
  // in letter case collide.
  std::unordered_set<std::string> claimed_targets;  // fully lower-cased target texts
  Preview preview;
  // Parallel to preview.items: one snapshot per item, in the same order.
  std::vector<SourceSnapshot> snapshots;
};

// The number after "_v" when it is decimal digits (one leading "+" allowed) that fit 32 bits.
std::optional<std::uint32_t> parse_version_number(std::string_view text) {
  // Example: "+12" gives 12, "4294967296" gives none; checking after each digit keeps n below 2^32
  // before the next multiply, so the 64-bit value cannot overflow.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Empty when no free name is found within the tries.
std::string existing_target_note(const std::string& target) {
  const std::optional<std::string> free_name = find_free_versioned_name(target);
  return free_name ? format_suggested_name_note(*free_name) : std::string();
}

// The kind of a planned change, from whether the name and the folder stay the same.
std::string change_kind(const std::string& from, const std::string& to) {
  // Example: "/w/a.pdf" to "/w/b/a.pdf" keeps the name and changes the folder, so it is a move.
  const bool same_name = last_component(from) == last_component(to);
  const bool same_folder = same_path(parent_path(from), parent_path(to));
  if (same_name) return same_folder ? preview_kind::kNoChange : preview_kind::kMove;
  return same_folder ? preview_kind::kRename : preview_kind::kRenameMove;
}

// The first conflict of an analysed file whose target is `target`, or none.
std::optional<std::string> target_conflict(Plan& plan, const std::string& source, const std::string& target) {
  // The order matters: a target that fails an earlier check is never claimed, so it cannot cause a
  // false collision for a later file.
  Status target_ok = check_target_path(plan.root, target);
  if (!target_ok.ok()) return target_ok.message();
  const bool same_ignoring_case = same_path_ignoring_case(source, target);
  if (same_ignoring_case && !same_path(source, target)) {
    return std::string("仅大小写不同的重命名暂不支持，请调整建议名称。");
  }
  // A target equal to its source (ignoring case) is not checked for occupation, since the source
  // itself stands there.
  if (!same_ignoring_case && path_occupied(target)) {
    return "目标文件已存在，不能覆盖。" + existing_target_note(target);
  }
  if (!plan.claimed_targets.insert(unicode_lower(parsers::decode_utf8_lossy(target))).second) {
    return "多个所选文件指向同一目标路径。" + existing_target_note(target);
  }
  return std::nullopt;
}

void count_item(Preview& preview, const std::string& kind) {
  if (kind == preview_kind::kRename) {
    ++preview.renameCount;
  } else if (kind == preview_kind::kMove) {
    ++preview.moveCount;
  } else if (kind == preview_kind::kRenameMove) {
    ++preview.renameCount;
    ++preview.moveCount;
  } else if (kind == preview_kind::kNoChange) {
    ++preview.skipCount;
  } else {
    // Any kind other than the four changes, including kConflict, counts as a conflict.
    ++preview.conflictCount;
  }
}

// Plans one selected file, appending its item and snapshot; a refusal ends the whole call.
Status plan_file(Database& db, Plan& plan, const std::string& file_id) {
  if (!plan.seen_ids.insert(file_id).second) return error("选择列表包含重复文件。");
  ASSIGN_OR_RETURN(FileRecord file, get_file(db, file_id));
  if (file.workspaceId != plan.preview.workspaceId || file.status == file_status::kMissing) {
    return error("所选文件不属于当前 Workspace，请重新扫描。");
  }
  RETURN_IF_ERROR(check_source_file(plan.root, file.path));

  // An item starts as a conflict aimed at its own path and keeps that unless a target passes every
  // check.
  PreviewItem item{file.id, file.path, file.path, preview_kind::kConflict, std::nullopt};
  // The suggestions are snapshotted even when they fail the checks below; they stay empty for an
  // unanalysed file.
  SourceSnapshot snapshot{file.id, file.path, file.sha256, file.size, "", ""};
  if (!file.analysis) {
    item.message = "文件尚未分析。";
  } else {
    const FileAnalysis& analysis = *file.analysis;
    snapshot.suggestedName = analysis.suggestedName;
    snapshot.suggestedFolder = analysis.suggestedFolder;
    Status name_ok = check_suggested_name(analysis.suggestedName, file.extension);
    // The folder is checked only when the name passes, so a bad name is the one reported.
    Status folder_ok = name_ok.ok() ? check_suggested_folder(analysis.suggestedFolder) : ok_status();
    if (!name_ok.ok()) {
      item.message = name_ok.message();
    } else if (!folder_ok.ok()) {
      item.message = folder_ok.message();
    } else {
      std::string folder;
      // Without move_files, or with no suggested folder, the file stays in its own folder and only
      // its name can change.
      if (plan.move_files && !analysis.suggestedFolder.empty()) {
        folder = plan.root;
        for (const std::string& segment : split_suggested_folder(analysis.suggestedFolder)) {
          folder = join_path(folder, segment);
        }
      } else {
        folder = parent_path(file.path);
        // An empty parent refuses the whole call rather than marking the item.
        if (folder.empty()) return error("源文件目录无效。");
      }
      const std::string target = join_path(folder, analysis.suggestedName);
      // newPath holds the decoded text for display; checks use the raw target bytes.
      item.newPath = parsers::decode_utf8_lossy(target);
      item.message = target_conflict(plan, file.path, target);
      if (!item.message) item.kind = change_kind(file.path, target);
    }
  }
  // Counted before the item is moved into the list.
  count_item(plan.preview, item.kind);
  plan.preview.items.push_back(std::move(item));
  plan.snapshots.push_back(std::move(snapshot));
  return ok_status();
}

}  // namespace

Result<Preview> create_preview(Database& db, std::string_view workspace_id, const std::vector<std::string>& file_ids,
                               bool move_files) {
  if (file_ids.empty()) return error("请先选择至少一个文件。");
  if (file_ids.size() > kMaxPreviewFiles) return error("单次最多整理 1000 个文件，请分批操作。");
  ASSIGN_OR_RETURN(Workspace workspace, get_workspace(db, workspace_id));

  Plan plan;
  ASSIGN_OR_RETURN(plan.root, check_workspace_folder(workspace));
  plan.move_files = move_files;
  plan.preview.workspaceId = std::string(workspace_id);
  plan.preview.items.reserve(file_ids.size());
  plan.snapshots.reserve(file_ids.size());
  // The first refusal returns before insert_preview, so nothing is stored.
  for (const std::string& id : file_ids) RETURN_IF_ERROR(plan_file(db, plan, id));

  plan.preview.previewId = new_id();
  plan.preview.expiresAt = now_plus_seconds_rfc3339(kPreviewLifetimeSeconds);
  StoredPreview stored{plan.preview, std::move(plan.snapshots)};
  const std::string payload = to_json(serialize_stored_preview, stored);

  RETURN_IF_ERROR(insert_preview(db, plan.preview.previewId, workspace_id, payload, plan.preview.expiresAt));
  return std::move(plan.preview);
}

std::optional<std::string> find_free_versioned_name(const std::string& target) {
  const std::string folder = parent_path(target);
  const std::string_view name = last_component(target);
  if (folder.empty() || name.empty()) return std::nullopt;
  // A name of ".." is taken as having no extension.
  std::optional<std::string_view> extension = name == ".." ? std::nullopt : file_name_extension(name);
  // An extension that is not valid UTF-8 is dropped, so the whole name becomes the stem.
  if (extension && !is_valid_utf8(*extension)) extension.reset();
  const std::string_view stem = extension ? file_name_stem(name) : name;
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;

  std::string_view base = stem;
  std::optional<std::uint32_t> version;
  // Example: "report_v3" gives base "report" and tries "report_v4", "report_v5"…; "report_vx" has
  // no version, so "report_vx_2" is tried first.
  const std::size_t marker = stem.rfind("_v");
  if (marker != std::string_view::npos) {
    version = parse_version_number(stem.substr(marker + 2));
    if (version) base = stem.substr(0, marker);
  }

  for (int i = 1; i <= kFreeNameTries; ++i) {
    std::string candidate(base);
    if (version) {
      const std::uint64_t next = std::uint64_t{*version} + static_cast<std::uint64_t>(i);
      if (next > std::numeric_limits<std::uint32_t>::max()) break;  // numbering stops at the largest version
      candidate += "_v" + decimal(next);
    } else {
      // The first try (i = 1) appends "_2".
      candidate += "_" + decimal(static_cast<std::uint64_t>(i) + 1);
    }
    if (extension && !extension->empty()) {
      candidate += '.';
      candidate += *extension;
    }
    // Skipped rather than stopping, so a later candidate is still tried.
    if (count_code_points(candidate) > kMaxFreeNameChars) continue;
    // A proposal the system cannot hold would only be refused by the next preview.
    const std::string path = join_path(folder, candidate);
    if (!path_fits_system_limits(path)) continue;
    // path_occupied also matches names differing only in ASCII case.
    if (!path_occupied(path)) return candidate;
  }
  return std::nullopt;
}

std::string format_suggested_name_note(std::string_view name) {
  std::string note = " 建议名称：";
  note += name;
  return note;
}

// The pointers are valid only while `items` is neither changed nor destroyed.
std::vector<const PreviewItem*> collect_changed_items(const std::vector<PreviewItem>& items) {
  std::vector<const PreviewItem*> changed;
  for (const PreviewItem& item : items) {
    if (item.kind != preview_kind::kNoChange) changed.push_back(&item);
  }
  return changed;
}

}  // namespace quorvane
