/*
 * Makes a uniquely named folder under the system's temporary directory, writes files into it by
 * relative path, reads any file back whole, and deletes the whole tree when the TempDir is
 * destroyed.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorvane::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX of `tmpl` in place, which is why its buffer is passed
  // writable.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Canonical so that paths compare equal to what realpath gives.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path full = path_ / std::filesystem::path(std::string(relative));
  std::filesystem::create_directories(full.parent_path());
  // Truncating means writing an existing name replaces its bytes entirely.
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace quorvane::testing
