/*
 * Picks an analysed file's status by comparing its suggested name with its current name.
 */
#include "commands/edit_locks.h"

#include "records/records.h"

namespace quorvane {

std::string_view status_for_name(std::string_view suggested_name, std::string_view current_name) {
  return suggested_name == current_name ? file_status::kNoChange : file_status::kSuggested;
}

}  // namespace quorvane
