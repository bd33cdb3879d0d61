/*
 * Runs the storage emulator binary as a child process and talks to it over HTTPS for tests. The
 * constructor builds a test CA in its own TempDir, and `start` launches the server on a port that
 * it reports through a file. `call` and `rawCall` connect with a client context that trusts only
 * that CA. `admin` wraps `call` with the admin secret and returns the reply's "data". The free
 * helpers create accounts and items through `admin` and decode replies (xxh3, gunzip, JSON
 * quoting); `start` must come before any call.
 */
#include "emulatorharness.h"
#include "support/spawn.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xxhash.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace ZYN::test::emulator {

namespace {

std::string lower(std::string text) {
    // Casting to unsigned char first keeps std::tolower defined for bytes above 127.
    for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Starts a program with its output in `log`; with `wait`, returns its exit status instead of its pid.
int run(const std::vector<std::string> &args, const std::filesystem::path &log, bool wait) {
    const int pid = spawnWithLog(args, log);
    if (!wait) return pid;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal rather than by exit gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Poco::Net::Context::Ptr clientContext(const std::filesystem::path &ca) {
    Poco::Net::initializeSSL();
    // No key or certificate of its own, and `false` keeps the system's default CAs out, so only
    // the test CA at `ca` is trusted, with strict verification and a chain depth of at most 9.
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", ca.string(), Poco::Net::Context::VERIFY_STRICT, 9,
                                  false, "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
}

} // namespace

Poco::JSON::Object::Ptr HttpResult::json() const {
    // Throws when the body is not JSON or not an object.
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
}

std::string HttpResult::errorCode() const {
    const auto obj = json();
    // Accepts both error shapes, {"error":{"code":...}} and {"error":"..."}; returns "" when there
    // is no "error" at all.
    if (const auto error = obj->getObject("error")) return error->getValue<std::string>("code");
    return obj->has("error") ? obj->getValue<std::string>("error") : std::string();
}

EmulatorProcess::EmulatorProcess() {
    _state = _dir.path() / "state";
    _tls = _dir.path() / "tls";
    _ca = _tls / "ca.crt";
    // Blocks until the CA tool exits; a non-zero exit throws, so no object exists without its CA.
    if (run({ZYN_EMULATOR_MAKE_CA, _tls.string()}, _dir.path() / "make-ca.log", true) != 0)
        throw std::runtime_error("make-test-ca failed");
    // Built once and shared by every later call and rawCall.
    _context = clientContext(_ca);
}

EmulatorProcess::~EmulatorProcess() {
    stop();
}

void EmulatorProcess::start(const std::vector<std::string> &extraArgs) {
    const auto portFile = _dir.path() / "port";
    // Removing a stale port file makes the wait below see only the file written by the new
    // process.
    std::filesystem::remove(portFile);
    // Port 0 lets the emulator pick a free port, which it writes to portFile.
    std::vector<std::string> args{ZYN_EMULATOR_BINARY, "serve",       "--state",   _state.string(),     "--tls-dir",
                                  _tls.string(),       "--port",      "0",         "--port-file",       portFile.string(),
                                  "--admin-secret",    adminSecret(), "--verbose", "--exit-with-parent"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    _pid = run(args, _dir.path() / "emulator.log", false);
    // Checks up to 600 times, 50 ms apart, which is about 30 s. A child that has already exited is
    // reaped here and makes start throw instead of waiting out the bound.
    for (int i = 0; i < 600 && !std::filesystem::exists(portFile); ++i) {
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = 0;
            throw std::runtime_error("the emulator exited at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream(portFile) >> _port;
    // Throws when no positive port could be read, for example when the file never appeared.
    if (_port <= 0) throw std::runtime_error("the emulator did not report its port");
}

void EmulatorProcess::stop() {
    // A no-op without a running child, so stopping twice, or destroying the object after stop, is
    // harmless.
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    int status = 0;
    // SIGTERM gets up to 200 × 50 ms = 10 s before the fallback below.
    for (int i = 0; i < 200 && waitpid(_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A child already reaped in the loop makes this call return -1 rather than 0, so SIGKILL only
    // goes to one still running; the blocking wait then reaps it.
    if (waitpid(_pid, &status, WNOHANG) == 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
    }
    _pid = 0;
}

HttpResult EmulatorProcess::call(const HttpCall &c) const {
    // Each call opens a new session with a 120 s timeout and verifies the server against the test
    // CA.
    Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(_port), _context);
    session.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest request(c.method, c.path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!c.token.empty()) request.set("Authorization", "Bearer " + c.token);
    for (const auto &[name, value] : c.headers) request.set(name, value);
    if (!c.contentType.empty()) request.setContentType(c.contentType);
    // POST and PUT always carry a Content-Length, 0 when the body is empty; other methods carry
    // one only when they have a body.
    if (!c.body.empty() || c.method == "POST" || c.method == "PUT")
        request.setContentLength64(static_cast<Poco::Int64>(c.body.size()));
    session.sendRequest(request) << c.body;
    Poco::Net::HTTPResponse response;
    std::istream &in = session.receiveResponse(response);
    HttpResult result;
    result.status = response.getStatus();
    // Names are lower-cased so tests do not depend on the server's casing; a repeated header keeps
    // its last value.
    for (const auto &[name, value] : response) result.headers[lower(name)] = value;
    Poco::StreamCopier::copyToString(in, result.body);
    return result;
}

HttpResult EmulatorProcess::rawCall(const std::string &bytes, int waitSeconds) const {
    Poco::Net::SecureStreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(_port)), _context);
    socket.setReceiveTimeout(Poco::Timespan(waitSeconds, 0));
    // sendBytes may write only part of the buffer, so the loop resumes from the count already
    // sent.
    for (size_t sent = 0; sent < bytes.size();)
        sent += static_cast<size_t>(socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent)));
    Poco::Net::SocketStream stream(socket);
    Poco::Net::HTTPResponse response;
    response.read(stream);
    HttpResult result;
    result.status = response.getStatus();
    for (const auto &[name, value] : response) result.headers[lower(name)] = value;
    // The body is read by Content-Length alone; a missing length (-1) gives an empty body.
    result.body.resize(static_cast<size_t>(std::max<Poco::Int64>(response.getContentLength64(), 0)));
    stream.read(result.body.data(), static_cast<std::streamsize>(result.body.size()));
    // Shrinks the body to what actually arrived before the connection closed or the wait ran out.
    result.body.resize(static_cast<size_t>(stream.gcount()));
    return result;
}

Poco::Dynamic::Var EmulatorProcess::admin(const std::string &method, const std::string &path, const std::string &json) const {
    // The JSON becomes the body with an application/json content type; no bearer token is sent,
    // only the admin secret header.
    HttpCall c{method, path, json, "application/json", "", {{"X-Admin-Secret", adminSecret()}}};
    const auto result = call(c);
    // Any status other than 200 throws, with the server's body in the message.
    if (result.status != 200) throw std::runtime_error("admin " + path + " failed: " + result.body);
    return result.json()->get("data");
}

Poco::JSON::Object::Ptr EmulatorProcess::adminObject(const std::string &method, const std::string &path,
                                                     const std::string &json) const {
    // Throws when "data" is missing or is not a JSON object.
    return admin(method, path, json).extract<Poco::JSON::Object::Ptr>();
}

Account setupAccount(const EmulatorProcess &emulator, const std::string &email) {
    const auto data = emulator.adminObject(
            "POST", "/admin/setup", "{\"email\":" + quoteJson(email) + ",\"password\":\"pw\",\"app_password\":\"app-pw\"}");
    return {data->getValue<int64_t>("user_id"), data->getValue<int64_t>("drive_id"), data->getValue<int64_t>("root_id"),
            data->getValue<std::string>("access_token"), data->getValue<std::string>("refresh_token")};
}

int64_t makeItem(const EmulatorProcess &emulator, int64_t parentId, const std::string &name, bool dir,
                 const std::string &content) {
    // Drive id 0 means "no drive given": makeItemIn then leaves drive_id out of the request.
    return makeItemIn(emulator, 0, parentId, name, dir, content);
}

int64_t makeItemIn(const EmulatorProcess &emulator, int64_t driveId, int64_t parentId, const std::string &name, bool dir,
                   const std::string &content) {
    // Only a non-zero driveId adds the "drive_id" field, with its trailing comma, before
    // parent_id.
    const std::string drive = driveId ? "\"drive_id\":" + std::to_string(driveId) + "," : std::string();
    const auto item =
            emulator.adminObject("POST", "/admin/items",
                                 "{" + drive + "\"parent_id\":" + std::to_string(parentId) + ",\"name\":" + quoteJson(name) +
                                         ",\"type\":\"" + (dir ? "dir" : "file") + "\",\"content\":" + quoteJson(content) + "}");
    return item->getValue<int64_t>("id");
}

std::string drivePath(const Account &account, const std::string &rest) {
    // For example, driveId 7 and rest "/files" give "/2/drive/7/files".
    return "/2/drive/" + std::to_string(account.driveId) + rest;
}

std::string xxh3(const std::string &data) {
    char text[17];
    // Always 16 lower-case hex digits, zero-padded, plus the terminator in a 17-byte buffer.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(XXH3_64bits(data.data(), data.size())));
    return text;
}

std::string gunzip(const std::string &data) {
    z_stream zs{};
    // Adding 16 to the maximum window size of 15 makes zlib expect a gzip header and trailer.
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[8192];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buffer);
        zs.avail_out = sizeof buffer;
        // The loop runs while inflate returns Z_OK, appending whatever each pass produced. Input
        // that ends early (Z_BUF_ERROR) or is corrupt stops it with a code other than
        // Z_STREAM_END, which then throws.
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - zs.avail_out);
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
    return out;
}

std::string quoteJson(const std::string &text) {
    std::ostringstream out;
    // Writes the text with its surrounding quotes and escapes, so the result can be placed
    // straight into JSON as a string value.
    Poco::JSON::Stringifier::formatString(text, out);
    return out.str();
}

} // namespace ZYN::test::emulator
