// Names that are ordinary on Linux but special elsewhere keep their exact form on both sides.
#include "e2eharness.h"
#include "support/files.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ZYN::test {
namespace {

struct NameCase {
        const char *what;
        bool madeLocally; // else made at the service before the first sync, so that the full listing brings it
        std::string name;
};

void PrintTo(const NameCase &c, std::ostream *out) {
    *out << c.what;
}

class EndToEndNames : public ::testing::TestWithParam<NameCase> {};

// The harness builds its JSON by hand; a backslash needs a real JSON writer.
void addRemoteFile(EndToEndSync &sync, const std::string &name, const std::string &content) {
    Poco::JSON::Object body;
    body.set("parent_id", std::stoll(sync.rootId()));
    body.set("name", name);
    body.set("content", content);
    std::ostringstream json;
    Poco::JSON::Stringifier::condense(body, json);
    (void)sync.emulator().adminObject("POST", "/admin/items", json.str());
}

TEST_P(EndToEndNames, ABackslashStaysInTheNameAcrossTwoSyncs) {
    const NameCase &c = GetParam();
    EndToEndSync sync;
    if (c.madeLocally) {
        localFile(sync, c.name, "bytes");
    } else {
        addRemoteFile(sync, c.name, "bytes");
    }
    sync.start();
    ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";
    // A second cycle reads the item back from the service's change list.
    localFile(sync, "other.txt");
    ASSERT_TRUE(sync.runUntilIdle()) << "the second sync did not settle";

    const TreeState local = sync.localTree();
    const TreeState remote = sync.remoteTree();
    std::set<std::string> paths;
    for (const auto &[path, state] : local) paths.insert(path);
    EXPECT_EQ(paths, (std::set<std::string>{c.name, "other.txt"})) << local;
    EXPECT_EQ(local, remote) << "local:" << local << "\nremote:" << remote;
    EXPECT_EQ(readFile(sync.localRoot() / c.name), "bytes");
    sync.expectDatabaseMatches(local);
    for (const Error &error : sync.errors()) {
        ADD_FAILURE() << "error reported: " << error.workerName() << " " << toString(error.exitCode()) << " "
                      << toString(error.exitCause()) << " " << error.path();
    }
}

INSTANTIATE_TEST_SUITE_P(Names, EndToEndNames,
                         ::testing::Values(NameCase{"local backslash", true, "back\\slash.txt"},
                                           NameCase{"remote backslash", false, "remote\\name.txt"}));

} // namespace
} // namespace ZYN::test
