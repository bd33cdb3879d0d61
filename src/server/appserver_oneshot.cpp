// AppServer: the one-shot options that run instead of the server.
#include "appserver.h"

#include "libcommon/theme/theme.h"
#include "libcommonserver/db/db.h"
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/log/log.h"
#include "libparms/db/parmsdb.h"
#include "libparms/db/sync.h"
#include "libparms/db/user.h"
#include "libsyncengine/db/syncdb.h"

#include <iostream>
#include <stdexcept>

namespace ZYN {

namespace {

std::shared_ptr<ParmsDb> openSettingsForMaintenance(const log4cplus::Logger &logger) {
    bool alreadyExists = false;
    const SyncPath dbPath = Db::makeParmsDbName(alreadyExists);
    if (dbPath.empty()) {
        LOG_WARN(logger, "Error in Db::makeDbName");
        throw std::runtime_error("Unable to get ParmsDb path.");
    }
    const auto db = ParmsDb::instance(dbPath, Theme::instance()->version(), false, false);
    if (!db) {
        LOG_WARN(logger, "Error in ParmsDb::instance");
        throw std::runtime_error("Unable to initialize ParmsDb.");
    }
    return db;
}

} // namespace

int AppServer::runOneShot() {
    // There is no window to show a text in: it goes to standard output.
    if (_options.helpAsked) {
        std::cout << ServerOptions::helpText(Theme::instance()->appName(), Theme::instance()->version());
    } else if (_options.versionAsked) {
        std::cout << Theme::instance()->about().toStdString() << std::endl;
    } else if (_options.clearSyncNodesAsked) {
        clearSyncNodes();
    } else if (_options.clearKeychainKeysAsked) {
        clearKeychainKeys();
    }
    return 0;
}

void AppServer::clearSyncNodes() {
    LOG_INFO(_logger, "Clearing node DB table...");
    const auto db = openSettingsForMaintenance(_logger);
    std::vector<Sync> syncs;
    if (!db->selectAllSyncs(syncs)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllSyncs");
        throw std::runtime_error("Unable to get syncs list.");
    }
    for (const auto &sync : syncs) {
        // Opened as its sync opens it, so that a database made here would have the right root.
        SyncDb syncDb(sync.dbPath().string(), Theme::instance()->version(), sync.targetNodeId());
        if (!syncDb.init(Theme::instance()->version())) {
            LOG_WARN(_logger, "Error in SyncDb::init for syncDbId=" << sync.dbId());
        } else if (!syncDb.clearNodes()) {
            LOG_WARN(_logger, "Error in SyncDb::clearNodes for syncDbId=" << sync.dbId());
        }
        syncDb.close();
    }
}

void AppServer::clearKeychainKeys() {
    const auto db = openSettingsForMaintenance(_logger);
    std::vector<User> users;
    if (!db->selectAllUsers(users)) {
        LOG_WARN(_logger, "Error in ParmsDb::selectAllUsers");
        throw std::runtime_error("Unable to select users.");
    }
    const auto keychain = KeyChainManager::instance();
    if (!keychain) throw std::runtime_error("Unable to initialize key chain manager.");
    for (const auto &user : users) {
        if (user.keychainKey().empty()) continue;
        // A failed deletion is logged by the manager; the other users are still cleared.
        (void)keychain->deleteToken(user.keychainKey());
    }
}

} // namespace ZYN
