/*
 * Puts folders into the GTK bookmarks file on request without touching the user's own lines. A
 * JSON index records, per id, the folder's URI, whether a bookmark is wanted (pinned) and whether
 * a line of ours is present (added); only lines marked added are ever removed. Every public call
 * reads both files afresh, edits them in memory through applyPin(), and writes back whole files
 * through writeFileAtomically(); nothing is cached between calls. Lines are matched by decoded
 * URI, ignoring the label after the first space.
 */
#include "bookmarks.h"
#include "atomicfile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <algorithm>
#include <cstdlib>

namespace ZYN {

namespace {

// The characters GLib leaves unescaped in the path of a file URI.
bool isUriPathChar(unsigned char c) {
    // Every other byte, each byte of a multi-byte UTF-8 character included, is percent-escaped by
    // folderUri().
    static const std::string allowed = "-._~!$&'()*+,;=:@/";
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed.find(static_cast<char>(c)) != std::string::npos;
}

// -1 marks a non-hex character, which makes decodedUri() keep the "%" literally.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two writers may escape differently, so URIs are compared decoded.
std::string decodedUri(const std::string &uri) {
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        // Only a complete escape is decoded: "a%20b" becomes "a b", while a "%" near the end or
        // followed by a non-hex character stays as typed; "%2f" and "%2F" decode alike.
        if (uri[i] == '%' && i + 2 < uri.size() && hexValue(uri[i + 1]) >= 0 && hexValue(uri[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(uri[i + 1]) * 16 + hexValue(uri[i + 2]));
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

// A bookmark line is the URI, then optionally a space and the label the user gave it.
std::string lineUri(const std::string &line) {
    // With no space, find() returns npos and substr() keeps the whole line.
    return line.substr(0, line.find(' '));
}

std::vector<std::string>::iterator findLine(std::vector<std::string> &lines, const std::string &uri) {
    const std::string wanted = decodedUri(uri);
    return std::find_if(lines.begin(), lines.end(),
                        [&wanted](const std::string &line) { return decodedUri(lineUri(line)) == wanted; });
}

} // namespace

GtkBookmarks::GtkBookmarks(const std::filesystem::path &bookmarksFile, const std::filesystem::path &indexFile) :
    _bookmarksFile(bookmarksFile), _indexFile(indexFile) {}

std::filesystem::path GtkBookmarks::defaultBookmarksFile() {
    std::filesystem::path configHome;
    // A relative XDG_CONFIG_HOME is ignored; with neither variable set the result is the relative
    // path gtk-3.0/bookmarks.
    if (const char *value = std::getenv("XDG_CONFIG_HOME"); value && std::filesystem::path(value).is_absolute()) {
        configHome = value;
    } else if (const char *home = std::getenv("HOME"); home) {
        configHome = std::filesystem::path(home) / ".config";
    }
    return configHome / "gtk-3.0" / "bookmarks";
}

std::string GtkBookmarks::folderUri(const std::filesystem::path &folder) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : folder.lexically_normal().string()) {
        if (isUriPathChar(c)) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    // A folder is bookmarked without a trailing slash.
    if (uri.size() > std::string("file:///").size() && uri.back() == '/') uri.pop_back();
    return uri;
}

bool GtkBookmarks::add(const std::string &id, const std::filesystem::path &folder, bool pinned, std::string &error) {
    std::vector<Entry> list;
    std::vector<std::string> lines;
    if (!loadIndex(list, error) || !loadLines(lines, error)) return false;

    const std::string uri = folderUri(folder);
    bool linesChanged = false;
    auto it = std::find_if(list.begin(), list.end(), [&id](const Entry &entry) { return entry.id == id; });
    // A new entry starts neither pinned nor added, so the applyPin() below adds its line only if
    // pinned is true.
    if (it == list.end()) {
        list.push_back(Entry{id, uri, false, false});
        it = std::prev(list.end());
    } else if (it->uri != uri) {
        linesChanged = applyPin(*it, false, lines); // the folder moved: our old line goes
        it->uri = uri;
    }
    // applyPin() stands left of || so it always runs, even when the move already changed the
    // lines.
    linesChanged = applyPin(*it, pinned, lines) || linesChanged;

    // The index is written first: a line of ours is never left unrecorded.
    if (!saveIndex(list, error)) return false;
    // The bookmarks file is rewritten only when a line was added or removed.
    return !linesChanged || saveLines(lines, error);
}

bool GtkBookmarks::setPinned(const std::string &id, bool pinned, std::string &error) {
    std::vector<Entry> list;
    std::vector<std::string> lines;
    if (!loadIndex(list, error) || !loadLines(lines, error)) return false;

    auto it = std::find_if(list.begin(), list.end(), [&id](const Entry &entry) { return entry.id == id; });
    // An unknown id is not an error; nothing is written.
    if (it == list.end()) return true;
    const bool linesChanged = applyPin(*it, pinned, lines);
    if (!saveIndex(list, error)) return false;
    return !linesChanged || saveLines(lines, error);
}

bool GtkBookmarks::remove(const std::string &id, std::string &error) {
    std::vector<Entry> list;
    std::vector<std::string> lines;
    if (!loadIndex(list, error) || !loadLines(lines, error)) return false;

    auto it = std::find_if(list.begin(), list.end(), [&id](const Entry &entry) { return entry.id == id; });
    if (it == list.end()) return true;
    // Unpinning removes our line, if any, while the entry still holds its URI.
    const bool linesChanged = applyPin(*it, false, lines);
    // The line goes first: once the record is gone, nothing would remove it any more.
    if (linesChanged && !saveLines(lines, error)) return false;
    list.erase(it);
    return saveIndex(list, error);
}

// Reads the index only: an entry whose line the user deleted still reads added.
bool GtkBookmarks::entries(std::vector<Entry> &list, std::string &error) const {
    return loadIndex(list, error);
}

bool GtkBookmarks::applyPin(Entry &entry, bool pinned, std::vector<std::string> &lines) const {
    entry.pinned = pinned;
    // When the user's own line already shows the folder, added stays false, so unpinning later
    // leaves that line alone.
    if (pinned && !entry.added) {
        if (findLine(lines, entry.uri) != lines.end()) return false; // the user's own line shows it already
        lines.push_back(entry.uri);
        entry.added = true;
        return true;
    }
    // added is cleared even when the line is already gone; the return is true only when the lines
    // vector changed.
    if (!pinned && entry.added) {
        entry.added = false;
        const auto line = findLine(lines, entry.uri);
        if (line == lines.end()) return false; // the user removed it
        lines.erase(line);
        return true;
    }
    return false;
}

bool GtkBookmarks::loadIndex(std::vector<Entry> &list, std::string &error) const {
    list.clear();
    std::string content;
    bool exists = false;
    if (!readSmallFile(_indexFile, content, exists, error)) return false;
    if (!exists) return true;

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(content), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        error = "unreadable index " + _indexFile.string();
        return false;
    }
    // A missing "entries" key gives an empty array; entries without id or uri are dropped and
    // vanish at the next save.
    for (const auto &value : doc.object().value("entries").toArray()) {
        const QJsonObject object = value.toObject();
        Entry entry{object.value("id").toString().toStdString(), object.value("uri").toString().toStdString(),
                    object.value("pinned").toBool(), object.value("added").toBool()};
        if (entry.id.empty() || entry.uri.empty()) continue;
        list.push_back(std::move(entry));
    }
    return true;
}

bool GtkBookmarks::saveIndex(const std::vector<Entry> &list, std::string &error) const {
    QJsonArray array;
    for (const auto &entry : list) {
        array.append(QJsonObject{{"id", QString::fromStdString(entry.id)},
                                 {"uri", QString::fromStdString(entry.uri)},
                                 {"pinned", entry.pinned},
                                 {"added", entry.added}});
    }
    const QJsonDocument doc(QJsonObject{{"entries", array}});
    return writeFileAtomically(_indexFile, doc.toJson().toStdString(), error);
}

bool GtkBookmarks::loadLines(std::vector<std::string> &lines, std::string &error) const {
    lines.clear();
    std::string content;
    bool exists = false;
    if (!readSmallFile(_bookmarksFile, content, exists, error)) return false;
    size_t start = 0;
    // "a\nb" and "a\nb\n" both give two lines, an empty line in the middle is kept, and
    // saveLines() then ends every line with "\n".
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool GtkBookmarks::saveLines(const std::vector<std::string> &lines, std::string &error) const {
    std::string content;
    for (const auto &line : lines) {
        content += line;
        content += '\n';
    }
    return writeFileAtomically(_bookmarksFile, content, error);
}

} // namespace ZYN
