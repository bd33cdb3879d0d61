/*
 * Creates a per-process test root once, hands out unique subfolders of it, and redirects HOME, XDG
 * and application folders inside it. Each TempDir takes a fresh mkdtemp folder under the root and
 * removes it, with all its content, when destroyed.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ZYN::test {

namespace {
std::filesystem::path makeRoot() {
    // mkdtemp replaces the XXXXXX in place, which works because string::data() is writable since
    // C++17.
    std::string templ = (std::filesystem::temp_directory_path() / "zyntest-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("Cannot create the test root folder");
    return templ;
}
} // namespace

const std::filesystem::path &testRoot() {
    // A function-local static, so the root is created only on first use and then kept for the
    // whole process.
    static const std::filesystem::path root = makeRoot();
    return root;
}

TempDir::TempDir() {
    std::string templ = (testRoot() / "tmp-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("Cannot create a temporary folder");
    _path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only items behind; give the owner write access back first.
    for (auto it = std::filesystem::recursive_directory_iterator(_path, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        // Symlinks are skipped because setting permissions follows them and would change files
        // outside this folder.
        if (!it->is_symlink()) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        }
    }
    // Errors are collected in `ec` and never thrown from the destructor.
    std::filesystem::remove_all(_path, ec);
}

namespace {

void pointAt(const char *name, const std::filesystem::path &dir) {
    std::filesystem::create_directories(dir);
    // The last argument 1 overwrites any value the variable already had.
    setenv(name, dir.c_str(), 1);
}

} // namespace

void pointAppDirectoriesAtTestRoot() {
    // Fetching the root before TMPDIR is changed below makes it sit in the system temp folder, not
    // inside itself.
    const auto &root = testRoot();
    pointAt("HOME", root / "home");
    pointAt("XDG_DATA_HOME", root / "home/.local/share");
    pointAt("XDG_CONFIG_HOME", root / "home/.config");
    pointAt("XDG_CACHE_HOME", root / "home/.cache");
    pointAt("XDG_RUNTIME_DIR", root / "run");
    // Set after creation because create_directories applies the umask, while this folder must be
    // exactly 0700.
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    pointAt("ZYNDRO_TMP_PATH", root / "tmp");
    std::filesystem::permissions(root / "tmp", std::filesystem::perms::owner_all); // a private folder must be 0700
    pointAt("ZYNDRO_CACHE_PATH", root / "cache");
    pointAt("TMPDIR", root / "systmp");
}

} // namespace ZYN::test
