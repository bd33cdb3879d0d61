#pragma once

#include <filesystem>
#include <string>

namespace ZYN::test {

// The whole content of a file, read as bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path &path);

// Replaces the file's content with `content`, making missing parent folders first; false when it fails.
bool writeFile(const std::filesystem::path &path, const std::string &content = "content");

} // namespace ZYN::test
