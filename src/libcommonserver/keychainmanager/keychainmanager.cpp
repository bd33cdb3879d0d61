/*
 * Gives the whole process one KeyChainManager over a CredentialStore, made on the first instance
 * call and kept afterwards. Every entry is filed under the fixed package id and service name, with
 * the caller's key. Data written, and data read successfully, join the process's secret set, so
 * later log lines mask them. Failed writes and deletes are logged and sent to Sentry as warnings;
 * failed reads are only logged. writeDummyTest and clearDummyTest go through the same instance
 * with a fixed key.
 */
#include "keychainmanager.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/network/apitoken.h"
#include "platform/secretset.h"

#include <mutex>

namespace ZYN {

// Null until instance first succeeds in making it.
std::shared_ptr<KeyChainManager> KeyChainManager::_instance;

// The store is chosen once here, from the testing flag.
KeyChainManager::KeyChainManager(bool testing) :
    _testing(testing),
    _store(testing ? CredentialStore::makeInMemory() : CredentialStore::makeSecretService()),
    _logger(Log::mainLogger()) {}

// The testing flag counts only on the call that makes the object.
std::shared_ptr<KeyChainManager> KeyChainManager::instance(bool testing) {
    // Threads may ask for it first at the same time: one of them makes it.
    static std::mutex instanceMutex;
    const std::scoped_lock lock(instanceMutex);
    if (!_instance) {
        try {
            // The constructor is private, so make_shared cannot reach it. If it throws, the result
            // is null, and a later call tries again.
            _instance = std::shared_ptr<KeyChainManager>(new KeyChainManager(testing));
        } catch (...) {
            return nullptr;
        }
    }
    return _instance;
}

bool KeyChainManager::writeToken(const std::string &key, const std::string &data) {
    if (_testing) LOG_DEBUG(_logger, "Testing");
    // Added before the write, so the data is masked in logs even when storing it fails.
    platform::SecretSet::instance().add(data);

    CredentialError error;
    // Data over 2560 bytes fails here with PasswordTooLong before the store is reached.
    _store->write(packageId, serviceName, key, data, error);
    if (error.type != CredentialError::Type::NoError) {
        LOG_DEBUG(_logger, "Failed to save authentication info to keychain: " << error.code << " - " << error.message);
        sentry::Handler::captureMessage(SentryLevel::Warning, "KeyChain::writeToken", error.message);
        return false;
    }
    return true;
}

bool KeyChainManager::readDataFromKeystore(const std::string &key, std::string &data, bool &found) {
    CredentialError error;
    data = _store->read(packageId, serviceName, key, error);
    // A missing entry is a success: found is false and data is empty.
    if (error.type == CredentialError::Type::NotFound) {
        LOG_DEBUG(_logger, "Could not find data in keychain for key " << key << ": " << error.code << " - " << error.message);
        found = false;
        return true;
    }
    if (error.type != CredentialError::Type::NoError) {
        LOG_DEBUG(_logger, "Failed to retrieve data from keychain: " << error.code << " - " << error.message);
        return false;
    }
    // A password or a token record: masked in logs and reports from now on.
    platform::SecretSet::instance().add(data);
    found = true;
    return true;
}

bool KeyChainManager::readApiToken(const std::string &key, ApiToken &token, bool &found) {
    std::string data;
    if (!readDataFromKeystore(key, data, found)) return false;
    // The token is assigned only when an entry was found; otherwise it is left untouched.
    if (found) token = ApiToken(data);
    return true;
}

bool KeyChainManager::deleteToken(const std::string &key) const {
    CredentialError error;
    // Deleting a missing key fails with NotFound and is reported like any other error.
    _store->remove(packageId, serviceName, key, error);
    if (error.type != CredentialError::Type::NoError) {
        LOG_DEBUG(_logger, "Failed to delete authentication info to keychain: " << error.code << " - " << error.message);
        sentry::Handler::captureMessage(SentryLevel::Warning, "KeyChain::deleteToken", error.message);
        return false;
    }
    return true;
}

bool KeyChainManager::writeDummyTest() {
    // Uses the default, non-testing mode only if no instance exists yet.
    const auto manager = instance();
    if (manager && manager->writeToken(dummyTestKey, dummyTestData)) return true;

    static const std::string message = "Test writing into the keychain failed. Token not refreshed.";
    LOG_WARN(Log::mainLogger(), message);
    sentry::Handler::captureMessage(SentryLevel::Warning, "KeyChain::writeDummyTest", message);
    return false;
}

void KeyChainManager::clearDummyTest() {
    // The result is ignored; a missing entry is fine here.
    if (const auto manager = instance()) (void)manager->deleteToken(dummyTestKey); // a leftover test entry holds no secret
}

} // namespace ZYN
