#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ZYN::test {

// Starts args[0] (an absolute path) with its output and errors appended to `log`; returns the pid. With `ownGroup`
// the child leads a process group of its own (its pid), so that everything it starts can be stopped together.
// Throws std::runtime_error when the program cannot be started.
int spawnWithLog(const std::vector<std::string> &args, const std::filesystem::path &log, bool ownGroup = false);

} // namespace ZYN::test
