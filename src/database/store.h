// Opening the store: the one connection, the schema, the settings row and start-up recovery.
#pragma once

#include <string>

#include "database/sqlite.h"
#include "records/result.h"

namespace quorvane {

// Opens or creates the store at `path` (parents created), ready for use.
Result<Database> open_database(const std::string& path);

// One more connection to the store `path` that this process has opened already with
// open_database: for the work that runs beside the store lock. It creates, repairs and marks
// nothing, and touches none of the store's files but through the library, whose record locks
// on them a descriptor of ours closed would drop.
Result<Database> open_store_connection(const std::string& path);

// The file that holds the store at `path`, so it can be guarded before it is opened: `path`
// itself, made empty and 0600 (owner only) when nothing is there, or the file that a link at
// `path` resolves to. A link that resolves to nothing is refused ("本地数据库不可用：…"), as is
// done when the store is opened; any other entry is answered as it stands, for the opening to
// judge. The folder above is not made.
Result<std::string> make_store_file(const std::string& path);

}  // namespace quorvane
