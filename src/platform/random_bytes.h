// Random bytes from the kernel.
#pragma once

#include <cstddef>

namespace quorvane {

// Fills `size` bytes at `out` from getrandom(2), retrying on interruption. On any other failure it
// stops, leaving the rest as it was: callers use the bytes for names and ids, never for secrets.
void fill_random(unsigned char* out, std::size_t size);

}  // namespace quorvane
