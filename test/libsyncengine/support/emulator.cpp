/*
 * Starts the emulator binary as a child process with its state in a temporary folder and points
 * the client's service URLs at it. The child writes the port it listens on to a file, which spawn
 * polls for. Admin calls go over HTTPS with a fixed secret header, and only the test CA is
 * trusted. testCaDir runs the CA maker once per process and sets ZYNDRO_CA_FILE, so it runs before
 * any emulator serves. stopServing ends the child (TERM, then KILL); serveAgain restarts it on the
 * same port with the same state.
 */
#include "emulator.h"
#include "support/spawn.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/StreamCopier.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace ZYN::test {

namespace {

// All service addresses, and the login address under them, point at this emulator, overwriting any
// earlier values.
void setUrls(int port) {
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";
    setenv("ZYNDRO_API_URL", base.c_str(), 1);
    setenv("ZYNDRO_DRIVE_API_URL", base.c_str(), 1);
    setenv("ZYNDRO_NOTIFY_API_URL", base.c_str(), 1);
    setenv("ZYNDRO_LOGIN_URL", (base + "login").c_str(), 1);
}

} // namespace

void makeCa(const std::filesystem::path &dir) {
    // The log goes into the parent folder, so that folder must exist before this call.
    const int pid = spawnWithLog({ZYN_EMULATOR_MAKE_CA, dir.string()}, dir.parent_path() / "make-ca.log");
    int status = 0;
    waitpid(pid, &status, 0);
    // Throws when the tool was killed by a signal or exited with a nonzero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("make-test-ca failed");
}

const std::filesystem::path &testCaDir() {
    // A function-local static is built only once, so the CA is made once per process however many
    // emulators start.
    static const std::filesystem::path dir = [] {
        const std::filesystem::path tls = testRoot() / "tls";
        // Creates the parent folder that makeCa writes its log into. The tool receives tls itself.
        std::filesystem::create_directories(testRoot());
        makeCa(tls);
        setenv("ZYNDRO_CA_FILE", (tls / "ca.crt").c_str(), 1);
        return tls;
    }();
    return dir;
}

Emulator::Emulator(const std::vector<std::string> &extraArgs) : _extraArgs(extraArgs) {
    const auto tls = testCaDir();
    static std::once_flag sslInitialized;
    // SSL is initialized once per process, even when several emulators are made.
    std::call_once(sslInitialized, [] { Poco::Net::initializeSSL(); });
    // The platform's default CAs are not loaded, so admin calls accept only a certificate signed
    // by the test CA.
    _context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", (tls / "ca.crt").string(),
                                      Poco::Net::Context::VERIFY_STRICT, 9, false);
    // Port 0 lets the emulator choose; the URLs can be set only after spawn reads the chosen port.
    spawn(0);
    setUrls(_port);
}

Emulator::~Emulator() {
    stopServing();
}

void Emulator::spawn(int port) {
    const auto portFile = _dir.path() / "port";
    // Removes a port file left by an earlier run, so the wait below does not take it as proof of a
    // fresh start.
    std::filesystem::remove(portFile);
    std::vector<std::string> args{ZYN_EMULATOR_BINARY,
                                  "serve",
                                  "--state",
                                  (_dir.path() / "state").string(),
                                  "--tls-dir",
                                  testCaDir().string(),
                                  "--port",
                                  std::to_string(port),
                                  "--port-file",
                                  portFile.string(),
                                  "--admin-secret",
                                  "test-admin-secret",
                                  "--exit-with-parent"};
    args.insert(args.end(), _extraArgs.begin(), _extraArgs.end());
    _pid = spawnWithLog(args, _dir.path() / "emulator.log");
    // Waits up to 600 polls of 20 ms, about 12 s, for the port file. If the file never appears,
    // the read loop below fails and throws.
    for (int i = 0; i < 600 && !std::filesystem::exists(portFile); ++i) {
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
            // A child that has already been reaped must not be signalled later by stopServing.
            _pid = 0;
            throw std::runtime_error("the emulator exited at start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    int reported = 0;
    // The file can exist before its number is written, so it is reread up to 100 times, 20 ms
    // apart, until a positive port appears.
    for (int i = 0; i < 100 && reported <= 0; ++i) {
        std::ifstream(portFile) >> reported;
        if (reported <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (reported <= 0) throw std::runtime_error("the emulator did not report its port");
    _port = reported;
}

void Emulator::stopServing() {
    // Nothing runs, so a second stop or the destructor after stopServing does nothing.
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    int status = 0;
    // Gives the child up to 200 polls of 25 ms, about 5 s, to exit after SIGTERM.
    for (int i = 0; i < 200 && waitpid(_pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A child reaped inside the loop makes this waitpid fail instead of returning 0, so only a
    // child still running is killed.
    if (waitpid(_pid, &status, WNOHANG) == 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
    }
    _pid = 0;
}

void Emulator::serveAgain() {
    if (_pid > 0) return;
    // Asks for the previous port, so the URLs set at construction stay valid.
    spawn(_port);
}

Poco::Dynamic::Var Emulator::admin(const std::string &method, const std::string &path, const std::string &json) const {
    // Each call opens its own session; the context verifies the server against the test CA.
    Poco::Net::HTTPSClientSession session("127.0.0.1", static_cast<Poco::UInt16>(_port), _context);
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Admin-Secret", "test-admin-secret");
    request.setContentType("application/json");
    request.setContentLength64(static_cast<Poco::Int64>(json.size()));
    session.sendRequest(request) << json;
    Poco::Net::HTTPResponse response;
    std::string body;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), body);
    // Any status other than 200 throws with the reply body, so a failed admin call stops the test.
    if (response.getStatus() != 200) throw std::runtime_error("admin " + path + " failed: " + body);
    // Returns only the data member of the reply object; a reply that is not a JSON object makes
    // the extraction throw.
    return Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>()->get("data");
}

Poco::JSON::Object::Ptr Emulator::adminObject(const std::string &method, const std::string &path, const std::string &json) const {
    return admin(method, path, json).extract<Poco::JSON::Object::Ptr>();
}

EmulatorAccount Emulator::setupAccount(const std::string &email) const {
    const auto data =
            adminObject("POST", "/admin/setup", "{\"email\":\"" + email + "\",\"password\":\"pw\",\"app_password\":\"app-pw\"}");
    EmulatorAccount account;
    account.userId = data->getValue<int>("user_id");
    account.driveId = data->getValue<int>("drive_id");
    account.rootId = data->getValue<int64_t>("root_id");
    account.accountId = data->getValue<int>("account_id");
    account.accessToken = data->getValue<std::string>("access_token");
    account.refreshToken = data->getValue<std::string>("refresh_token");
    // Builds a token reply from the fields the emulator returned, for code that stores the raw
    // reply.
    account.rawToken = "{\"access_token\":\"" + account.accessToken + "\",\"refresh_token\":\"" + account.refreshToken +
                       "\",\"token_type\":\"Bearer\",\"expires_in\":7200,\"user_id\":" + std::to_string(account.userId) +
                       ",\"scope\":\"\"}";
    return account;
}

int Emulator::requestCount(const std::string &route) const {
    const auto list = admin("GET", "/admin/requests?route=" + route).extract<Poco::JSON::Array::Ptr>();
    // A null array counts as zero requests.
    return list ? static_cast<int>(list->size()) : 0;
}

} // namespace ZYN::test
