// End to end: an access token that expires while the login service cannot answer pauses the sync, which resumes by
// itself with the kept refresh token once the service answers again; nobody calls unpause or signs in here.
#include "e2eharness.h"
#include "support/files.h"
#include "support/waitfor.h"

#include <gtest/gtest.h>

#include <string>

namespace ZYN::test {
namespace {

TEST(EndToEndTokenRefresh, TheLoginServiceUnreachableWhileTheTokenExpiresPausesTheSync) {
    const std::vector<std::string> faults{R"({"route":"token","kind":"status","status":503,"code":"unavailable"})",
                                          R"({"route":"token","kind":"drop"})"};
    for (const std::string &fault : faults) {
        SCOPED_TRACE(fault);
        EndToEndSync sync;
        localFile(sync, "a.txt");
        sync.start();
        ASSERT_TRUE(sync.runUntilIdle()) << "the first sync did not settle";

        sync.emulator().addFault(fault);
        (void)sync.emulator().admin("POST", "/admin/tokens/expire",
                                    "{\"user_id\":" + std::to_string(sync.account().userId) + "}");
        localFile(sync, "made-meanwhile.txt");
        ASSERT_TRUE(waitFor([&sync] { return sync.syncPal().isPaused(); }))
                << "the sync did not pause, status " << static_cast<int>(sync.syncPal().status());
        EXPECT_TRUE(sync.syncPal().isRunning()) << "the sync stopped";

        (void)sync.emulator().admin("DELETE", "/admin/faults");
        ASSERT_TRUE(sync.runUntilIdle()) << "the sync did not resume, status " << static_cast<int>(sync.syncPal().status());
        const TreeState local = sync.localTree();
        EXPECT_EQ(local, sync.remoteTree()) << local;
        EXPECT_TRUE(local.count("made-meanwhile.txt"));
        sync.expectDatabaseMatches(local);
    }
}

} // namespace
} // namespace ZYN::test
