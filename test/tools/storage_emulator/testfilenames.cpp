/*
 * Checks that the emulator's downloads area, filled by an admin PUT and read by a public GET,
 * keeps every name inside the downloads folder under the state folder. Names are percent-encoded
 * with the slash left as is, so a name holding a slash reaches the server as several path
 * segments. Each refused name must answer 400 validation_failed without echoing the state folder's
 * path or the database's bytes, and must leave nothing written.
 */
#include "emulatorharness.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace ZYN::test::emulator {
namespace {

namespace fs = std::filesystem;

// Percent-encodes everything unsafe in a URI path except '/', so a NUL goes as %00 and "a/b" stays
// two segments.
std::string encoded(const std::string &name) {
    std::string out;
    Poco::URI::encode(name, "/", out);
    return out;
}

class DownloadNamesTest : public testing::Test {
    protected:
        void SetUp() override { emulator.start(); }

        HttpResult put(const std::string &name, const std::string &body) {
            return emulator.call({"PUT",
                                  "/admin/downloads/" + encoded(name),
                                  body,
                                  "application/octet-stream",
                                  "",
                                  {{"X-Admin-Secret", emulator.adminSecret()}}});
        }
        // The public GET sends no admin secret.
        HttpResult get(const std::string &name) { return emulator.call({"GET", "/downloads/" + encoded(name)}); }
        fs::path downloads() const { return emulator.stateDir() / "downloads"; }

        EmulatorProcess emulator;
};

TEST_F(DownloadNamesTest, APlainNameIsStoredAndServed) {
    ASSERT_EQ(put("zyndro-3.8.5-linux-amd64", "the package").status, 200);
    const auto got = get("zyndro-3.8.5-linux-amd64");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "the package");
}

TEST_F(DownloadNamesTest, NamesThatLeaveTheFolderAreRefusedWithoutShowingServerPaths) {
    const fs::path outside = emulator.stateDir().parent_path() / "outside.bin";
    // Plants a link inside the downloads folder pointing one level up at the state database, so
    // serving the link "escape" would leak that file.
    fs::create_symlink("../state.db", downloads() / "escape");
    struct Case {
            const char *what;
            std::string method;
            std::string name;
    };
    // The std::string constructors with explicit lengths keep the NUL that a C string would end
    // at; "escape" followed by NUL would reach the planted link if the server cut the name at its
    // NUL.
    const Case cases[] = {
            {"an absolute path to the state database", "GET", (emulator.stateDir() / "state.db").string()},
            {"an absolute path outside the state folder", "PUT", outside.string()},
            {"a name holding NUL", "PUT", std::string("a\0b", 3)},
            {"a name holding NUL", "GET", std::string("escape\0", 7)},
            {"a name holding a slash", "PUT", "a/b"},
            {"a way up", "GET", "../state.db"},
            {"the parent folder", "PUT", ".."},
            {"the folder itself", "PUT", "."},
            {"a link leading out of the folder", "GET", "escape"},
    };
    for (const auto &c : cases) {
        const auto reply = c.method == "GET" ? get(c.name) : put(c.name, "written");
        EXPECT_EQ(reply.status, 400) << c.what << " (" << c.method << "): " << reply.body;
        EXPECT_EQ(reply.errorCode(), "validation_failed") << c.what;
        // The body must neither name the state folder's path nor hold the SQLite header that
        // begins the database file.
        EXPECT_EQ(reply.body.find(emulator.stateDir().string()), std::string::npos) << c.what << ": " << reply.body;
        EXPECT_EQ(reply.body.find("SQLite format"), std::string::npos) << c.what;
    }
    // Nothing may exist outside the folder afterwards, nor an "a" that a name cut at its NUL or
    // split at its slash would have made.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(downloads() / "a")) << "a name cut short at its NUL";
    EXPECT_FALSE(fs::exists(downloads() / "a" / "b"));
}

} // namespace
} // namespace ZYN::test::emulator
