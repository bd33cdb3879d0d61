#pragma once

#include "credentialstore.h"

#include <log4cplus/logger.h>

#include <QObject>

#include <memory>
#include <string>

namespace ZYN {

class ApiToken;

// The process-wide access to the user's secrets (token records, proxy passwords), kept in the
// desktop's Secret Service. The test mode keeps every entry in memory instead. Each value read or
// written joins the process's secret set.
class KeyChainManager : public QObject {
        Q_OBJECT

    public:
        static constexpr const char *packageId = "com.zyndro.desktop";
        static constexpr const char *serviceName = "desktopclient";
        static constexpr const char *dummyTestKey = "nhili_ugpvun_tjcqimpv_voq";
        static constexpr const char *dummyTestData = "fjydb";

        // The first call chooses the mode; later calls return the same object. Empty when making it failed.
        static std::shared_ptr<KeyChainManager> instance(bool testing = false);

        [[nodiscard]] bool writeToken(const std::string &key, const std::string &data);
        // False when the store cannot be read; a missing entry is a success with found false.
        [[nodiscard]] bool readDataFromKeystore(const std::string &key, std::string &data, bool &found);
        [[nodiscard]] bool readApiToken(const std::string &key, ApiToken &token, bool &found);
        [[nodiscard]] bool deleteToken(const std::string &key) const;

        // Whether the store accepts a write, checked before a token refresh; the entry stays until
        // clearDummyTest.
        [[nodiscard]] static bool writeDummyTest();
        static void clearDummyTest();

        bool isTesting() const { return _testing; }

    private:
        explicit KeyChainManager(bool testing);

        bool _testing;
        std::unique_ptr<CredentialStore> _store;
        log4cplus::Logger _logger;

        static std::shared_ptr<KeyChainManager> _instance;
};

} // namespace ZYN
