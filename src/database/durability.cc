#include "database/durability.h"

namespace quorvane {

// A failed switch leaves the stricter mode in place, which only costs time. The checkpoint
// threshold stays the connection's own (1,000 pages): a longer log would let a first scan of
// 10,000 small files need more free space than twice the store it leaves behind.
RelaxedDurability::RelaxedDurability(Database& db) : db_(db) { (void)db_.execute("PRAGMA synchronous=NORMAL"); }

RelaxedDurability::~RelaxedDurability() { (void)db_.execute("PRAGMA synchronous=FULL"); }

}  // namespace quorvane
