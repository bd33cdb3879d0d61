// The credential store against a real Secret Service: a keyring daemon in a private D-Bus session
// that this test starts, with this same test program run again inside it.
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace ZYN {
namespace {

constexpr const char *insideSessionVariable = "ZYN_TEST_IN_KEYRING_SESSION";

void checkTheRealStore() {
    const auto store = KeyChainManager::instance(false);
    ASSERT_NE(store, nullptr);
    ASSERT_FALSE(store->isTesting());
    const std::string key = "zyn-test-" + std::to_string(getpid());

    std::string data;
    bool found = true;
    ASSERT_TRUE(store->readDataFromKeystore(key, data, found));
    EXPECT_FALSE(found);

    ASSERT_TRUE(store->writeToken(key, "first"));
    // Secrets are bytes: NUL and non-UTF-8 bytes come back as they went in.
    const std::string binary("second\0\xFF\x01", 9);
    ASSERT_TRUE(store->writeToken(key, binary));
    ASSERT_TRUE(store->readDataFromKeystore(key, data, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(data, binary);

    EXPECT_FALSE(store->writeToken(key, std::string(CredentialStore::maxDataSize + 1, 'x')));
    ASSERT_TRUE(store->readDataFromKeystore(key, data, found));
    EXPECT_EQ(data, binary);

    EXPECT_TRUE(store->deleteToken(key));
    ASSERT_TRUE(store->readDataFromKeystore(key, data, found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(store->deleteToken(key));

    EXPECT_TRUE(KeyChainManager::writeDummyTest());
    KeyChainManager::clearDummyTest();
    ASSERT_TRUE(store->readDataFromKeystore(KeyChainManager::dummyTestKey, data, found));
    EXPECT_FALSE(found);
}

TEST(KeyChainSecretServiceTest, TheRealStoreKeepsReplacesAndDeletesSecrets) {
    if (std::getenv(insideSessionVariable)) {
        checkTheRealStore();
        return;
    }
    if (Process::findInPath("dbus-run-session").empty() || Process::findInPath("gnome-keyring-daemon").empty()) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }

    std::error_code ec;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    const std::string filter = "--gtest_filter=" + std::string(testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                               "." + testing::UnitTest::GetInstance()->current_test_info()->name();
    // The daemon of this private session keeps its files under the test's own data folder. Given a
    // password on its input it creates and unlocks a login keyring, which becomes the default
    // collection (without one, storing would wait for a prompt that no one can answer).
    const std::string script = "printf 'throwaway-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null"
                               " && exec \"$0\" \"$1\"";
    setenv(insideSessionVariable, "1", 1);
    std::string error;
    const int status = Process::run({"dbus-run-session", "--", "sh", "-c", script, self, filter}, error);
    unsetenv(insideSessionVariable);
    EXPECT_EQ(status, 0) << error;
}

} // namespace
} // namespace ZYN
