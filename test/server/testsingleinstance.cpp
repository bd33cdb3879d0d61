/*
 * Tests the single-instance lock and the server's command-line options. The SingleInstance tests
 * check three things: one holder of the lock at a time, a lock file that stays on disk after its
 * holder goes, and a refused runtime folder when it is open to others or reached through a
 * symlink. They also check that sending a message fails when no server is there. The ServerOptions
 * tests check which message a second start sends to the running server, and which arguments count
 * as a sign-in link.
 */
#include "server/serveroptions.h"
#include "server/singleinstance.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace ZYN::test {
namespace {

TEST(SingleInstance, TheLockIsHeldByOneAtATimeAndItsFileOutlivesIt) {
    TempDir dir;
    const auto runtime = dir.path() / "run";
    std::string error;
    // Held through a unique_ptr so that it can be destroyed part way through the test, which gives
    // up its lock while `second` still exists.
    auto first = std::make_unique<SingleInstance>(runtime, "Zyndro");
    ASSERT_EQ(first->acquire(error), SingleInstance::Role::Primary) << error;
    SingleInstance second(runtime, "Zyndro");
    EXPECT_EQ(second.acquire(error), SingleInstance::Role::Secondary);

    const auto lockFile = first->lockFilePath();
    // Destroying the primary releases the lock, but it must not remove the file that `second` will
    // lock next.
    first.reset();
    // Never unlinked: two later starts always lock the same file.
    EXPECT_TRUE(std::filesystem::exists(lockFile));
    // The same object that got Secondary may call acquire again and becomes Primary once the
    // earlier holder is gone.
    EXPECT_EQ(second.acquire(error), SingleInstance::Role::Primary) << error;
}

TEST(SingleInstance, AFolderOthersCouldUseIsRefused) {
    TempDir dir;
    const auto open = dir.path() / "open";
    std::filesystem::create_directories(open);
    // perms::all makes the folder 0777, so anyone could write into it.
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto real = dir.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::permissions(real, std::filesystem::perms::owner_all);
    const auto link = dir.path() / "link";
    // The link's target is owner-only, so refusing `link` can only come from the folder being
    // reached through a symlink, not from its mode.
    std::filesystem::create_directory_symlink(real, link);

    for (const auto &folder : {open, link}) {
        std::string error;
        SingleInstance instance(folder, "Zyndro");
        EXPECT_EQ(instance.acquire(error), SingleInstance::Role::Failed) << folder;
        EXPECT_FALSE(error.empty());
    }
}

TEST(SingleInstance, AMessageWithoutAServerIsNotDelivered) {
    TempDir dir;
    std::string error;
    // Nothing acquired a lock in `dir`, so no server listens there; the call must return false and
    // explain why in `error`.
    EXPECT_FALSE(SingleInstance::sendMessage(dir.path(), "Zyndro", "restartClient", 200, error));
    EXPECT_FALSE(error.empty());
}

TEST(ServerOptions, TheMessageForTheRunningServerFollowsThePrecedence) {
    const std::string link = "zyndro://auth-desktop?code=c1&state=s1";
    struct Case {
            std::vector<std::string> args;
            std::string message;
    };
    // Checks the precedence in order. No argument gives restartClient, and --settings beats both
    // --synthesis and a link. --synthesis beats a link, and a bare link is sent as
    // "redirectLogin$$$" followed by the whole link.
    const std::vector<Case> cases{{{}, "restartClient"},
                                  {{"--settings", "--synthesis", link}, "showSettings"},
                                  {{"--synthesis", link}, "showSynthesis"},
                                  {{link}, "redirectLogin$$$" + link}};
    for (const auto &c : cases) EXPECT_EQ(ServerOptions::parse(c.args).messageForRunningInstance(), c.message);
}

TEST(ServerOptions, OnlyAWholeSignInLinkOfOursIsTaken) {
    // Only the zyndro scheme with the auth-desktop host and both code and state is taken. A
    // missing state, another host, another scheme or an unknown flag is not.
    const std::vector<std::pair<std::string, bool>> cases{{"zyndro://auth-desktop?code=c&state=s", true},
                                                          {"zyndro://auth-desktop?code=c", false},
                                                          {"zyndro://elsewhere?code=c&state=s", false},
                                                          {"https://auth-desktop?code=c&state=s", false},
                                                          {"--unknown", false}};
    for (const auto &[arg, taken] : cases) {
        const ServerOptions options = ServerOptions::parse({arg});
        // For a single argument the two outcomes exclude each other: either it fills
        // redirectLoginUrl or it lands in `unknown`.
        EXPECT_EQ(!options.redirectLoginUrl.empty(), taken) << arg;
        EXPECT_EQ(options.unknown.empty(), taken) << arg;
    }
}

} // namespace
} // namespace ZYN::test
