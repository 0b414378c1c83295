// Programs and loop devices for the disks the tests make in image files.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

// The program's full path: on PATH, else in the system folders a non-login root shell may lack
// (a path is taken as it is); empty when it is nowhere.
std::string find_program(const std::string& name);

// Runs `argv` with its output in `log` and `keep_fd` left open across exec; empty when it ended
// with status 0, else why not.
std::string run_program(const std::vector<std::string>& argv, const std::string& log, int keep_fd = -1);

// A free loop device over `image`, cleared by the kernel once its last user closes it, so a
// driver that ends (or dies) leaves no device behind. Answers the device's open descriptor, with
// its path in `device`; else -1 and why in `reason`.
int attach_loop(const std::string& image, std::string& device, std::string& reason);

}  // namespace quorvane::testing
