#pragma once

#include <filesystem>
#include <string>

namespace ZYN {

// Replaces a small file as a whole (temporary file, flushed to disk, renamed over the old one):
// a reader or a crash sees either the old or the new content. A symbolic link is followed, so a
// user's linked dot-file stays a link. Missing parent folders are created.
bool writeFileAtomically(const std::filesystem::path &path, const std::string &content, std::string &error);

// Reads a whole small file. A missing file is an empty content and not a failure.
bool readSmallFile(const std::filesystem::path &path, std::string &content, bool &exists, std::string &error);

} // namespace ZYN
