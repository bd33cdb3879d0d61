#include "desktopentry.h"

#include <fstream>
#include <string_view>

namespace ZYN {

namespace {

std::string unescapeValue(const std::string &value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (const char next = value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // Not an escape of the value level (the Exec quoting keeps its own backslashes).
                out += '\\';
                out += next;
                break;
        }
    }
    return out;
}

std::string trimmed(const std::string &text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

} // namespace

std::string DesktopEntry::quoteExecArgument(const std::string &arg) {
    // Quoted only when the format requires it: a launcher that takes the first word as it stands
    // (xdg-open without a desktop environment) would look for a program whose name holds the quotes.
    // An empty argument is quoted so that it stays an argument.
    static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
    // Inside double quotes the format reserves ", `, $ and \ (escaped with a backslash); '%'
    // starts a field code anywhere and is doubled.
    std::string out = quote ? "\"" : "";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    if (quote) out += '"';
    // The Exec value is itself a string value: its backslashes are escaped once more.
    return escapeValue(out);
}

std::string DesktopEntry::escapeValue(const std::string &value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
                break;
        }
    }
    return out;
}

bool DesktopEntry::readMainGroup(const std::filesystem::path &path, std::map<std::string, std::string> &keys,
                                 std::string &error) {
    keys.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path.string();
        return false;
    }
    bool inMainGroup = false;
    bool found = false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            inMainGroup = text == "[Desktop Entry]";
            found = found || inMainGroup;
            continue;
        }
        if (!inMainGroup) continue;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        keys.emplace(trimmed(text.substr(0, eq)), unescapeValue(trimmed(text.substr(eq + 1))));
    }
    if (!found) {
        error = "no [Desktop Entry] group in " + path.string();
        return false;
    }
    return true;
}

} // namespace ZYN
