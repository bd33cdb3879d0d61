#pragma once

#include <filesystem>

namespace ZYN::bench {

// A tree of 100 000 small files in 1 000 folders (ten parents of 100 folders each) under the temporary
// folder, removed with the object.
class FindTree {
    public:
        static constexpr int folderCount = 1000;
        static constexpr int filesPerFolder = 100;

        explicit FindTree(const char *name);
        ~FindTree();
        FindTree(const FindTree &) = delete;
        FindTree &operator=(const FindTree &) = delete;

        const std::filesystem::path &root() const { return _root; }

    private:
        std::filesystem::path _root;
};

// Seconds that `find <root> -printf '%i %s %T@\n'` takes, output discarded; negative when it cannot start.
double runFind(const std::filesystem::path &root);

} // namespace ZYN::bench
