#pragma once

#include <Poco/Net/HTTPServer.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ZYN::test {

// A small HTTPS listener with a certificate of the given CA folder, for what the emulator cannot do:
// it records the headers of every request and answers by path:
//   /record               200 {"ok":true}
//   /chain/N              302 to /chain/N-1, and 200 at /chain/0
//   /to?url=U             302 to U
//   /gzip                 a gzip-compressed JSON body with Content-Encoding: gzip
class TlsTestServer {
    public:
        struct Recorded {
                std::string method;
                std::string uri;
                std::map<std::string, std::string> headers; // lower-case names
        };

        // tls12Ciphers, when given, limits the server to TLS 1.2 and that OpenSSL cipher list.
        TlsTestServer(const std::filesystem::path &caDir, const std::string &address = "127.0.0.1",
                      const std::string &tls12Ciphers = {});
        ~TlsTestServer();

        int port() const { return _port; }
        std::vector<Recorded> requests() const;
        void record(Recorded request);

    private:
        mutable std::mutex _mutex; // guards _requests
        std::vector<Recorded> _requests;
        std::unique_ptr<Poco::Net::HTTPServer> _server;
        int _port = 0;
};

} // namespace ZYN::test
