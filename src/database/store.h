// Opening the store: the one connection, the schema, the settings row and start-up recovery.
#pragma once

#include <string>

#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

// Opens or creates the store at `path` (parents created), ready for use.
Result<Database> open_database(const std::string& path);

}  // namespace quorvane
