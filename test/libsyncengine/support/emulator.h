#pragma once

#include "support/tempdir.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ZYN::test {

// The test CA of this test process, made once: every emulator and test listener of the process serves a
// certificate that it signed (for 127.0.0.1, ::1 and localhost), and ZYNDRO_CA_FILE names it.
const std::filesystem::path &testCaDir();
// Makes another CA with its server certificate in the folder (for a server that must not be trusted).
void makeCa(const std::filesystem::path &dir);

// A user with one drive, made through the emulator's admin interface.
struct EmulatorAccount {
        int userId = 0;
        int driveId = 0;
        int64_t rootId = 0;
        int accountId = 0;
        std::string accessToken;
        std::string refreshToken;
        std::string rawToken; // the token reply as the token endpoint would give it
};

// The real emulator on 127.0.0.1, its state in a fresh folder. The client's service addresses and
// ZYNDRO_CA_FILE point at it while it lives.
class Emulator {
    public:
        explicit Emulator(const std::vector<std::string> &extraArgs = {});
        ~Emulator();
        Emulator(const Emulator &) = delete;
        Emulator &operator=(const Emulator &) = delete;

        int port() const { return _port; }
        std::string baseUrl() const { return "https://127.0.0.1:" + std::to_string(_port) + "/"; }

        // The emulator goes away (connections are refused), then serves the same state on the same port again.
        void stopServing();
        void serveAgain();

        // An admin call that must succeed; its "data".
        Poco::Dynamic::Var admin(const std::string &method, const std::string &path, const std::string &json = {}) const;
        Poco::JSON::Object::Ptr adminObject(const std::string &method, const std::string &path,
                                            const std::string &json = {}) const;
        EmulatorAccount setupAccount(const std::string &email = "user@example.test") const;
        void addFault(const std::string &json) const { (void)admin("POST", "/admin/faults", json); }
        // The requests that reached a route since the last clear.
        int requestCount(const std::string &route) const;
        void clearRequests() const { (void)admin("DELETE", "/admin/requests"); }

    private:
        void spawn(int port);

        TempDir _dir;
        std::vector<std::string> _extraArgs;
        Poco::Net::Context::Ptr _context;
        int _pid = 0;
        int _port = 0;
};

} // namespace ZYN::test
