/*
 * Sets up a settings database for one emulator account in a temporary folder, opened as the
 * process-wide instance. It writes user, account and drive rows, then stores the account's raw
 * token under a key made from the user id. The working directory is changed before the database
 * opens and restored last in the destructor. The destructor also empties the API token cache,
 * deletes the token and resets the parameters cache and the database singleton.
 */
#include "settingsfixture.h"

#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/network/apitoken.h"
#include "libparms/db/account.h"
#include "libparms/db/drive.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/user.h"
#include "libsyncengine/jobs/network/abstracttokennetworkjob.h"
#include "libsyncengine/requests/parameterscache.h"
#include "version.h"

#include <fstream>
#include <stdexcept>

namespace ZYN::test {

SettingsFixture::SettingsFixture(const Emulator &emulator, const std::string &email) :
    SettingsFixture(emulator.setupAccount(email), email) {}

SettingsFixture::SettingsFixture(const EmulatorAccount &account, const std::string &email) :
    _account(account), _keychainKey("test-key-" + std::to_string(_account.userId)) {
    // In test mode the settings database reads its default exclusion list from the working directory.
    std::ofstream(_dir.path() / ParmsDb::excludeListFileName).close();
    _previousDir = std::filesystem::current_path();
    // The exclusion file and the current directory are set before ParmsDb::instance, which reads
    // the file from the working directory.
    std::filesystem::current_path(_dir.path());
    const auto db = ParmsDb::instance(_dir.path() / ".parms.db", ZYNDRO_VERSION_STR, false, true);
    if (!db) throw std::runtime_error("cannot open the settings database");
    // Rows are linked by their database ids: the account refers to userDbId and the drive to
    // accountDbId.
    if (!db->insertUser(User(userDbId, _account.userId, _keychainKey, "User", email, "", nullptr, false)) ||
        !db->insertAccount(Account(accountDbId, _account.accountId, userDbId, "Account")) ||
        !db->insertDrive(Drive(driveDbId, _account.driveId, accountDbId, "Drive", 0, "", true, true)))
        throw std::runtime_error("cannot write the settings rows");
    const auto keyChain = KeyChainManager::instance(true);
    if (!keyChain || !keyChain->writeToken(_keychainKey, _account.rawToken)) throw std::runtime_error("cannot store the token");
    // Emptied after the token is written, so API jobs read this token and not one cached by an
    // earlier fixture.
    AbstractTokenNetworkJob::clearCache();
}

SettingsFixture::~SettingsFixture() {
    AbstractTokenNetworkJob::clearCache();
    if (const auto keyChain = KeyChainManager::instance(true)) (void)keyChain->deleteToken(_keychainKey);
    ParametersCache::reset();
    // Both singletons are reset before the working directory is restored, so the next fixture
    // opens a fresh database.
    ParmsDb::reset();
    std::filesystem::current_path(_previousDir);
}

std::string SettingsFixture::storedKeychainKey() const {
    User user;
    bool found = false;
    // A failed read and a missing row both give the marker text instead of throwing.
    if (!ParmsDb::instance()->selectUser(userDbId, user, found) || !found) return "<no row>";
    return user.keychainKey();
}

bool SettingsFixture::credentialStored() const {
    ApiToken token;
    bool found = false;
    // True only when the read succeeds and a token was found.
    return KeyChainManager::instance(true)->readApiToken(_keychainKey, token, found) && found;
}

} // namespace ZYN::test
