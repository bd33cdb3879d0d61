/*
 * Reads and writes whole files as raw bytes for tests.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace ZYN::test {

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    // A stream that failed to open yields an empty range, so an unreadable file reads as "".
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool writeFile(const std::filesystem::path &path, const std::string &content) {
    std::error_code ec;
    // A failure here is ignored on purpose: a parent that still does not exist makes the open fail
    // below, and the function returns false.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Closing flushes first, so the stream state checked here also covers errors during the write
    // itself.
    return static_cast<bool>(out);
}

} // namespace ZYN::test
