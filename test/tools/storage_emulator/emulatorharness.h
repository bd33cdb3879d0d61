#pragma once

#include "support/tempdir.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/Context.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ZYN::test::emulator {

struct HttpResult {
        int status = 0;
        std::map<std::string, std::string> headers; // lower-case names
        std::string body;
        Poco::JSON::Object::Ptr json() const;
        std::string errorCode() const;
};

struct HttpCall {
        HttpCall(std::string method, std::string path, std::string body = {}, std::string contentType = {},
                 std::string token = {}, std::vector<std::pair<std::string, std::string>> headers = {}) :
            method(std::move(method)),
            path(std::move(path)),
            body(std::move(body)),
            contentType(std::move(contentType)),
            token(std::move(token)),
            headers(std::move(headers)) {}
        std::string method;
        std::string path;
        std::string body;
        std::string contentType;
        std::string token;
        std::vector<std::pair<std::string, std::string>> headers;
};

// The real emulator binary on 127.0.0.1 with a fresh test CA, spoken to over real HTTPS.
class EmulatorProcess {
    public:
        EmulatorProcess();
        ~EmulatorProcess();

        void start(const std::vector<std::string> &extraArgs = {});
        void stop();
        int port() const { return _port; }
        const std::filesystem::path &stateDir() const { return _state; }
        const std::filesystem::path &caFile() const { return _ca; }
        std::string adminSecret() const { return "test-admin-secret"; }

        HttpResult call(const HttpCall &call) const;
        // Sends bytes as they stand on a new connection and reads one reply, waiting at most
        // waitSeconds for each read; for requests that a client library refuses to send.
        HttpResult rawCall(const std::string &bytes, int waitSeconds = 60) const;
        // An admin call that must succeed; returns its "data".
        Poco::Dynamic::Var admin(const std::string &method, const std::string &path, const std::string &json = {}) const;
        Poco::JSON::Object::Ptr adminObject(const std::string &method, const std::string &path,
                                            const std::string &json = {}) const;

    private:
        TempDir _dir;
        std::filesystem::path _state;
        std::filesystem::path _tls;
        std::filesystem::path _ca;
        Poco::Net::Context::Ptr _context;
        int _pid = 0;
        int _port = 0;
};

// A user with one drive and a token, made through the admin interface.
struct Account {
        int64_t userId = 0;
        int64_t driveId = 0;
        int64_t rootId = 0;
        std::string accessToken;
        std::string refreshToken;
};

Account setupAccount(const EmulatorProcess &emulator, const std::string &email = "user@example.test");
int64_t makeItem(const EmulatorProcess &emulator, int64_t parentId, const std::string &name, bool dir,
                 const std::string &content = {});
// The same in a named drive: item ids are numbered per drive, so with several drives an id alone may name many items.
int64_t makeItemIn(const EmulatorProcess &emulator, int64_t driveId, int64_t parentId, const std::string &name, bool dir,
                   const std::string &content = {});
std::string drivePath(const Account &account, const std::string &rest);
std::string xxh3(const std::string &data);
std::string gunzip(const std::string &data);
std::string quoteJson(const std::string &text);

} // namespace ZYN::test::emulator
