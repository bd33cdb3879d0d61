#pragma once

#include <filesystem>

namespace ZYN::test {

// A fresh folder under the process's test root, removed with its content when the object dies.
class TempDir {
    public:
        TempDir();
        ~TempDir();
        TempDir(const TempDir &) = delete;
        TempDir &operator=(const TempDir &) = delete;

        const std::filesystem::path &path() const { return _path; }

    private:
        std::filesystem::path _path;
};

// The per-process root that the test main made; every XDG and application folder points inside it.
const std::filesystem::path &testRoot();
// Points HOME, the XDG folders and the application's folders inside testRoot(), creating them.
void pointAppDirectoriesAtTestRoot();

} // namespace ZYN::test
