#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace ZYN {

// Reading and writing the small freedesktop Desktop Entry files of the system integration
// (autostart entry, URL-scheme handler).
class DesktopEntry {
    public:
        // One argument of an Exec key as a launcher passes it back unchanged: quoted only where the format
        // requires it (a reserved character, or an empty argument), with '%' doubled.
        static std::string quoteExecArgument(const std::string &arg);
        // A value of a string key (Name=...), with the escapes of the format.
        static std::string escapeValue(const std::string &value);

        // The keys of the [Desktop Entry] group, values unescaped. False when the file cannot be
        // read or has no such group.
        static bool readMainGroup(const std::filesystem::path &path, std::map<std::string, std::string> &keys,
                                  std::string &error);
};

} // namespace ZYN
