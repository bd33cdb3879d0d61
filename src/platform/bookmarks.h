#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ZYN {

// The folders that the file manager shows in its side pane, kept as GTK bookmarks (one line per
// folder: a file URI, optionally a space and a label). The user edits the same file, so every line
// that we add is recorded, with the id of its entry, in an index of our own: only recorded lines are
// ever removed, and a folder the user had bookmarked already is left as the user's line.
class GtkBookmarks {
    public:
        struct Entry {
                std::string id;
                std::string uri;
                bool pinned = false;
                bool added = false; // the bookmark line is ours
        };

        GtkBookmarks(const std::filesystem::path &bookmarksFile, const std::filesystem::path &indexFile);

        // $XDG_CONFIG_HOME/gtk-3.0/bookmarks (~/.config when the variable is unset or not absolute).
        static std::filesystem::path defaultBookmarksFile();
        static std::string folderUri(const std::filesystem::path &folder);

        // Creates or replaces the entry of the id. A pinned entry has its line in the bookmarks.
        bool add(const std::string &id, const std::filesystem::path &folder, bool pinned, std::string &error);
        // Shows or hides the line of an existing entry; an unknown id is left alone.
        bool setPinned(const std::string &id, bool pinned, std::string &error);
        // Removes the entry and the line that we added for it; an unknown id is left alone.
        bool remove(const std::string &id, std::string &error);
        bool entries(std::vector<Entry> &list, std::string &error) const;

    private:
        bool loadIndex(std::vector<Entry> &list, std::string &error) const;
        bool saveIndex(const std::vector<Entry> &list, std::string &error) const;
        bool loadLines(std::vector<std::string> &lines, std::string &error) const;
        bool saveLines(const std::vector<std::string> &lines, std::string &error) const;
        // Gives the entry its line (or finds the user's line for the same folder) or takes ours away.
        bool applyPin(Entry &entry, bool pinned, std::vector<std::string> &lines) const;

        std::filesystem::path _bookmarksFile;
        std::filesystem::path _indexFile;
};

} // namespace ZYN
