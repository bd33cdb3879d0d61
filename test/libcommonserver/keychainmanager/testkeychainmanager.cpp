#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/network/apitoken.h"
#include "platform/secretset.h"

#include <gtest/gtest.h>

#include <string>

namespace ZYN {
namespace {

std::shared_ptr<KeyChainManager> testStore() {
    auto manager = KeyChainManager::instance(true);
    if (!manager || !manager->isTesting()) ADD_FAILURE() << "the process-wide store is not in test mode";
    return manager;
}

TEST(CredentialTargetNameTest, JoinsPackageServiceAndKey) {
    CredentialError error;
    EXPECT_EQ(credentialTargetName("com.zyndro.desktop", "desktopclient", "abc", error).value_or("?"),
              "com.zyndro.desktop.desktopclient/abc");
    EXPECT_EQ(credentialTargetName("com.zyndro.desktop", "desktopclient", "", error).value_or("?"),
              "com.zyndro.desktop.desktopclient/");
    EXPECT_EQ(error.type, CredentialError::Type::NoError);

    EXPECT_FALSE(credentialTargetName("com.zyndro.desktop", "desktopclient", "bad\xFF", error).has_value());
    EXPECT_EQ(error.type, CredentialError::Type::GenericError);
    EXPECT_EQ(error.code, -1);
}

TEST(KeyChainManagerTest, AKeyNeverWrittenIsFoundMissingWithoutFailure) {
    const auto store = testStore();
    std::string data = "left over";
    bool found = true;
    EXPECT_TRUE(store->readDataFromKeystore("never-written", data, found));
    EXPECT_FALSE(found);
    EXPECT_TRUE(data.empty());

    ApiToken token;
    found = true;
    EXPECT_TRUE(store->readApiToken("never-written", token, found));
    EXPECT_FALSE(found);
}

TEST(KeyChainManagerTest, ASecondWriteReplacesTheFirst) {
    const auto store = testStore();
    ASSERT_TRUE(store->writeToken("overwrite", "first"));
    ASSERT_TRUE(store->writeToken("overwrite", "second"));

    std::string data;
    bool found = false;
    EXPECT_TRUE(store->readDataFromKeystore("overwrite", data, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(data, "second");
}

TEST(KeyChainManagerTest, DeleteRemovesTheEntryAndFailsWhenThereIsNone) {
    const auto store = testStore();
    ASSERT_TRUE(store->writeToken("to-delete", "secret"));
    EXPECT_TRUE(store->deleteToken("to-delete"));

    std::string data;
    bool found = true;
    EXPECT_TRUE(store->readDataFromKeystore("to-delete", data, found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(store->deleteToken("to-delete"));
    EXPECT_FALSE(store->deleteToken("never-written"));
}

TEST(KeyChainManagerTest, DataUpToTheLimitIsKeptAndLongerDataIsRefusedWithoutTouchingTheEntry) {
    const auto store = testStore();
    const std::string atLimit(CredentialStore::maxDataSize, 'a');
    ASSERT_TRUE(store->writeToken("long", atLimit));

    EXPECT_FALSE(store->writeToken("long", std::string(CredentialStore::maxDataSize + 1, 'b')));
    std::string data;
    bool found = false;
    EXPECT_TRUE(store->readDataFromKeystore("long", data, found));
    EXPECT_EQ(data, atLimit);

    EXPECT_FALSE(store->writeToken("long-new", std::string(CredentialStore::maxDataSize + 1, 'b')));
    EXPECT_TRUE(store->readDataFromKeystore("long-new", data, found));
    EXPECT_FALSE(found);
}

TEST(KeyChainManagerTest, AnEmptyKeyAndEmptyDataAreOrdinaryEntries) {
    const auto store = testStore();
    ASSERT_TRUE(store->writeToken("", ""));
    std::string data = "x";
    bool found = false;
    EXPECT_TRUE(store->readDataFromKeystore("", data, found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(store->deleteToken(""));
}

TEST(KeyChainManagerTest, AStoredTokenRecordIsReadBackAsAToken) {
    const auto store = testStore();
    const std::string json = R"({"access_token":"at","refresh_token":"rt","token_type":"Bearer","expires_in":7200,)"
                             R"("user_id":42,"scope":"drive"})";
    ASSERT_TRUE(store->writeToken("token", json));

    ApiToken token;
    bool found = false;
    EXPECT_TRUE(store->readApiToken("token", token, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(token.accessToken(), "at");
    EXPECT_EQ(token.refreshToken(), "rt");
    EXPECT_EQ(token.userId(), 42);
    EXPECT_EQ(token.rawJson(), json);

    // Text that is no token record gives an unusable token, not a failure.
    ASSERT_TRUE(store->writeToken("not-a-token", "[1,2]"));
    EXPECT_TRUE(store->readApiToken("not-a-token", token, found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(token.accessToken().empty());
}

TEST(KeyChainManagerTest, TheWritabilityTestLeavesItsEntryUntilCleared) {
    const auto store = testStore();
    EXPECT_TRUE(KeyChainManager::writeDummyTest());
    std::string data;
    bool found = false;
    EXPECT_TRUE(store->readDataFromKeystore(KeyChainManager::dummyTestKey, data, found));
    EXPECT_TRUE(found);
    EXPECT_EQ(data, KeyChainManager::dummyTestData);

    KeyChainManager::clearDummyTest();
    EXPECT_TRUE(store->readDataFromKeystore(KeyChainManager::dummyTestKey, data, found));
    EXPECT_FALSE(found);
}

TEST(KeyChainManagerTest, TheFirstCallChoosesTheModeForTheProcess) {
    const auto first = testStore();
    const auto second = KeyChainManager::instance(false);
    EXPECT_EQ(first, second);
    EXPECT_TRUE(second->isTesting());
}

// A proxy password read back (as a later run does, which never wrote it) is masked from then on.
TEST(KeyChainManagerTest, APasswordReadFromTheStoreJoinsTheSecretSet) {
    const auto store = testStore();
    const std::string password = "proxy-Secr3t-0815";
    ASSERT_TRUE(store->writeToken("proxy-key", password));
    auto &secrets = platform::SecretSet::instance();
    EXPECT_EQ(secrets.masked(password), "[redacted]");
    secrets.remove(password);

    std::string data;
    bool found = false;
    ASSERT_TRUE(store->readDataFromKeystore("proxy-key", data, found));
    ASSERT_TRUE(found);
    EXPECT_EQ(secrets.masked("auth " + password), "auth [redacted]");
}

} // namespace
} // namespace ZYN
