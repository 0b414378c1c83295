#include "database/durability.h"

namespace quorvane {

// A failed switch leaves the stricter mode in place, which only costs time.
RelaxedDurability::RelaxedDurability(Database& db) : db_(db) { (void)db_.execute("PRAGMA synchronous=NORMAL"); }

RelaxedDurability::~RelaxedDurability() { (void)db_.execute("PRAGMA synchronous=FULL"); }

}  // namespace quorvane
