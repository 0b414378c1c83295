// The demo documents and their marker, generated at build time and carried as constant bytes.
#pragma once

#include <span>
#include <string_view>

namespace quorvane {

struct DemoFile {
  std::string_view name;
  std::string_view bytes;
};

// The seven demo files in the order they are written: six documents, then the marker.
std::span<const DemoFile> demo_files();

}  // namespace quorvane
