/*
 * Tests VfsOff, the back end without placeholders, and the shared Vfs behavior it inherits.
 * VfsOffFixture gives each test a temporary sync root and an executeCommand hook that records
 * every command line with its broadcast flag. This lets forceStatus output be checked byte for
 * byte. Other tests cover path validation, error mapping and the qobject_cast to Vfs. CountingVfs
 * covers the start and stop bookkeeping: it counts calls to startImpl and stopImpl and returns a
 * start result chosen by the test.
 */
#include "libcommonserver/vfs/vfs.h"
#include "support/tempdir.h"
#include "support/withoutaccessoverride.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <unistd.h>

namespace ZYN {
namespace {

// One call to executeCommand, recorded as the hook received it.
struct SentCommand {
        SyncName command;
        bool broadcast = false;
};

struct VfsOffFixture {
        test::TempDir root;
        std::vector<SentCommand> sent;
        VfsSetupParams params;

        VfsOffFixture() {
            params.syncDbId = 1;
            params.localPath = root.path();
            // The hook captures this, so a fixture must stay where it was built; a copy would keep
            // recording into the original's vector.
            params.executeCommand = [this](const SyncName &command, bool broadcast) { sent.push_back({command, broadcast}); };
        }

        // Creates any missing parent folders first, then returns the absolute path of a one-byte
        // file.
        SyncPath makeFile(const SyncPath &relativePath) {
            const SyncPath path = root.path() / relativePath;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << "x";
            return path;
        }
};

struct StatusLineCase {
        const char *name;
        VfsStatus status;
        std::string path;           // relative to the sync root unless it starts with '/'
        std::string expectedPrefix; // the line before the path
};

// The line is STATUS: followed by isSyncing as 0 or 1, then progress, then isHydrated as 0 or 1,
// each ended by 0x1E, and finally the path. isPlaceholder does not appear. For example, {false,
// true, true, 40} gives 1, 40, 1.
TEST(VfsOffTest, ForceStatusSendsTheStatusLineByteForByte) {
    // The literals are split after each \x1E because a hex escape would otherwise swallow the
    // digits that follow. "-1" needs no split because '-' is not a hex digit.
    const std::vector<StatusLineCase> cases = {
            {"syncing at 40 percent, local",
             {false, true, true, 40},
             "a.txt",
             "STATUS:1\x1E"
             "40\x1E"
             "1\x1E"},
            {"idle, online only",
             {true, false, false, 0},
             "dir/b.txt",
             "STATUS:0\x1E"
             "0\x1E"
             "0\x1E"},
            {"negative progress",
             {false, false, false, -1},
             "c.txt",
             "STATUS:0\x1E-1\x1E"
             "0\x1E"},
            {"full progress",
             {false, true, true, 100},
             "d.txt",
             "STATUS:1\x1E"
             "100\x1E"
             "1\x1E"},
            {"backslash and accents in the name",
             {false, true, false, 7},
             "caf\xC3\xA9\\x.txt",
             "STATUS:0\x1E"
             "7\x1E"
             "1\x1E"},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        VfsOffFixture fixture;
        fixture.makeFile(testCase.path);
        // Each case gets a fresh fixture and back end, so sent holds only this call's line.
        VfsOff vfs(fixture.params);

        const ExitInfo result = vfs.forceStatus(testCase.path, testCase.status);

        EXPECT_EQ(result.code(), ExitCode::Ok);
        ASSERT_EQ(fixture.sent.size(), 1u);
        // The path goes out as the caller gave it, not joined with the root.
        EXPECT_EQ(fixture.sent[0].command, testCase.expectedPrefix + testCase.path);
        // Status lines go out as broadcasts in every case.
        EXPECT_TRUE(fixture.sent[0].broadcast);
    }
}

TEST(VfsOffTest, ForceStatusAcceptsAnAbsolutePathAndSendsItUnchanged) {
    VfsOffFixture fixture;
    const SyncPath absolute = fixture.makeFile("sub/e.txt");
    VfsOff vfs(fixture.params);

    EXPECT_EQ(vfs.forceStatus(absolute, VfsStatus{false, true, false, 0}).code(), ExitCode::Ok);
    ASSERT_EQ(fixture.sent.size(), 1u);
    // absolute.native() is sent unchanged, not made relative to the root.
    EXPECT_EQ(fixture.sent[0].command, "STATUS:0\x1E"
                                       "0\x1E"
                                       "1\x1E" +
                                               absolute.native());
}

TEST(VfsOffTest, ForceStatusOnAMissingItemSendsNothing) {
    VfsOffFixture fixture;
    VfsOff vfs(fixture.params);

    // A missing item is an error before any line is built: SystemError with NotFound, and the hook
    // is never called.
    const ExitInfo result = vfs.forceStatus("missing.txt", VfsStatus{});

    EXPECT_EQ(result.code(), ExitCode::SystemError);
    EXPECT_EQ(result.cause(), ExitCause::NotFound);
    EXPECT_TRUE(fixture.sent.empty());
}

TEST(VfsOffTest, ForceStatusWithoutCommandHookSucceedsAndSendsNothing) {
    VfsOffFixture fixture;
    fixture.makeFile("a.txt");
    // With no hook the call still succeeds, and the status simply goes nowhere.
    fixture.params.executeCommand = nullptr;
    VfsOff vfs(fixture.params);

    EXPECT_EQ(vfs.forceStatus("a.txt", VfsStatus{}).code(), ExitCode::Ok);
    EXPECT_TRUE(fixture.sent.empty());
}

TEST(VfsOffTest, StatusReportsAPlainLocalItemAndKeepsTheTransferFields) {
    VfsOff vfs;
    VfsStatus status{true, false, true, 42};
    // status sets only the placeholder and hydration fields, to false and true. isSyncing and
    // progress come back as they were passed in.
    EXPECT_EQ(vfs.status("any", status).code(), ExitCode::Ok);
    EXPECT_FALSE(status.isPlaceholder);
    EXPECT_TRUE(status.isHydrated);
    EXPECT_TRUE(status.isSyncing);
    EXPECT_EQ(status.progress, 42);
    EXPECT_EQ(vfs.mode(), VirtualFileMode::Off);
    EXPECT_EQ(vfs.pinState("any"), PinState::AlwaysLocal);
}

TEST(VfsTest, EveryBackEndAnswersTheVfsCast) {
    VfsOff vfs;
    QObject *object = &vfs;
    // The cast to Vfs succeeds for a back end and gives null for a plain QObject.
    EXPECT_EQ(qobject_cast<Vfs *>(object), &vfs);
    QObject plain;
    EXPECT_EQ(qobject_cast<Vfs *>(&plain), nullptr);
}

struct PathCheckCase {
        const char *name;
        bool createItem;
        bool shouldExist;
        ExitCode code;
        ExitCause cause;
};

TEST(VfsTest, CheckIfPathIsValidComparesExistenceWithWhatIsExpected) {
    const std::vector<PathCheckCase> cases = {
            {"existing, expected", true, true, ExitCode::Ok, ExitCause::Unknown},
            {"existing, not expected", true, false, ExitCode::SystemError, ExitCause::FileExists},
            {"missing, expected", false, true, ExitCode::SystemError, ExitCause::NotFound},
            {"missing, not expected", false, false, ExitCode::Ok, ExitCause::Unknown},
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        VfsOffFixture fixture;
        const SyncPath path = fixture.root.path() / "item.txt";
        if (testCase.createItem) fixture.makeFile("item.txt");
        VfsOff vfs(fixture.params);

        const SourceLocation caller(123, "caller.cpp", "callerFunction");
        const ExitInfo result = vfs.checkIfPathIsValid(path, testCase.shouldExist, caller);

        EXPECT_EQ(result.code(), testCase.code);
        EXPECT_EQ(result.cause(), testCase.cause);
        if (!result) {
            EXPECT_EQ(result.srcLoc().line(), 123u);
        }
    }
}

TEST(VfsTest, CheckIfPathIsValidRefusesAnEmptyPathWithTheCallersLocation) {
    VfsOff vfs;
    const SourceLocation caller(77, "caller.cpp", "callerFunction");
    const ExitInfo result = vfs.checkIfPathIsValid(SyncPath(), true, caller);
    EXPECT_EQ(result.code(), ExitCode::SystemError);
    EXPECT_EQ(result.cause(), ExitCause::InvalidArgument);
    EXPECT_EQ(result.srcLoc().line(), 77u);
}

TEST(VfsTest, AnItemThatCannotBeReachedIsAnAccessErrorWhateverIsExpected) {
    VfsOffFixture fixture;
    fixture.makeFile("locked/item.txt");
    // The folder gets no permissions, so the item inside cannot be looked up. Both expectations
    // then give FileAccessError.
    std::filesystem::permissions(fixture.root.path() / "locked", std::filesystem::perms::none);
    VfsOff vfs(fixture.params);

    (void)test::runWithoutAccessOverride([&] {
        for (const bool shouldExist : {true, false}) {
            const ExitInfo result = vfs.checkIfPathIsValid(fixture.root.path() / "locked/item.txt", shouldExist);
            EXPECT_EQ(result.code(), ExitCode::SystemError) << "shouldExist=" << shouldExist;
            EXPECT_EQ(result.cause(), ExitCause::FileAccessError) << "shouldExist=" << shouldExist;
        }
    });
}

TEST(VfsTest, HandleVfsErrorGivesTheFileErrorForAnExistingItemAndThePathErrorOtherwise) {
    VfsOffFixture fixture;
    const SyncPath existing = fixture.makeFile("item.txt");
    VfsOff vfs(fixture.params);

    // The cause depends on whether the path exists: FileAccessError for an existing item, NotFound
    // for a missing one. The code is SystemError either way.
    const ExitInfo onExisting = vfs.handleVfsError(existing);
    EXPECT_EQ(onExisting.code(), ExitCode::SystemError);
    EXPECT_EQ(onExisting.cause(), ExitCause::FileAccessError);

    const ExitInfo onMissing = vfs.handleVfsError(fixture.root.path() / "missing");
    EXPECT_EQ(onMissing.code(), ExitCode::SystemError);
    EXPECT_EQ(onMissing.cause(), ExitCause::NotFound);
}

// A back end whose start result is chosen by the test, counting the calls it gets.
class CountingVfs : public VfsOff {
    public:
        using VfsOff::VfsOff;
        // Returned by every startImpl call until the test changes it.
        ExitInfo nextStartResult = ExitCode::Ok;
        int startCalls = 0;
        int stopCalls = 0;
        // The unregister flag from the latest stopImpl call.
        bool lastUnregister = false;

    protected:
        ExitInfo startImpl(bool &, bool &, bool &) override {
            ++startCalls;
            return nextStartResult;
        }
        void stopImpl(bool unregister) override {
            ++stopCalls;
            lastUnregister = unregister;
        }
};

TEST(VfsTest, StartIsIdempotentOnceSuccessfulAndRetriedAfterAFailure) {
    CountingVfs vfs;
    bool flag1 = false, flag2 = false, flag3 = false;

    vfs.nextStartResult = ExitInfo(ExitCode::SystemError, ExitCause::UnableToStartVfs);
    EXPECT_EQ(vfs.start(flag1, flag2, flag3).cause(), ExitCause::UnableToStartVfs);
    EXPECT_FALSE(vfs.isStarted());

    vfs.nextStartResult = ExitCode::TokenRefreshed; // a success of another kind does not count as started
    EXPECT_EQ(vfs.start(flag1, flag2, flag3).code(), ExitCode::TokenRefreshed);
    EXPECT_FALSE(vfs.isStarted());

    vfs.nextStartResult = ExitCode::Ok;
    EXPECT_EQ(vfs.start(flag1, flag2, flag3).code(), ExitCode::Ok);
    EXPECT_EQ(vfs.start(flag1, flag2, flag3).code(), ExitCode::Ok);
    // Three calls reached startImpl: the failure, TokenRefreshed and the first Ok. The second Ok
    // returned without calling it.
    EXPECT_EQ(vfs.startCalls, 3);
    EXPECT_TRUE(vfs.isStarted());
}

TEST(VfsTest, StopRunsOnceAfterAStartAndNeverBefore) {
    CountingVfs vfs;
    // A stop before any start does not reach stopImpl.
    vfs.stop(true);
    EXPECT_EQ(vfs.stopCalls, 0);

    bool flag1 = false, flag2 = false, flag3 = false;
    ASSERT_TRUE(vfs.start(flag1, flag2, flag3));
    vfs.stop(true);
    // The second stop does nothing, so lastUnregister keeps the true from the first.
    vfs.stop(false);
    EXPECT_EQ(vfs.stopCalls, 1);
    EXPECT_TRUE(vfs.lastUnregister);

    // A stopped back end may be started again.
    ASSERT_TRUE(vfs.start(flag1, flag2, flag3));
    EXPECT_EQ(vfs.startCalls, 2);
}

TEST(VfsTest, NamespaceClassIdAndCallbacksCanBeSet) {
    VfsOff vfs;
    // The class id is empty until it is set.
    EXPECT_TRUE(vfs.namespaceCLSID().empty());
    vfs.setNamespaceCLSID("{0A1B}");
    EXPECT_EQ(vfs.namespaceCLSID(), "{0A1B}");
    vfs.setExtendedLog(true);
    EXPECT_TRUE(vfs.extendedLog());
}

} // namespace
} // namespace ZYN
