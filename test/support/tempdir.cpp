#include "support/tempdir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace ZYN::test {

namespace {
std::filesystem::path makeRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "zyntest-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("Cannot create the test root folder");
    return templ;
}
} // namespace

const std::filesystem::path &testRoot() {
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
        if (!it->is_symlink()) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(_path, ec);
}

} // namespace ZYN::test
