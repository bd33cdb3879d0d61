// zyndro_storage_emulator: a local stand-in for the storage service, for tests and demos.
#include "server.h"

#include <Poco/Net/NetException.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sys/stat.h>

namespace {

using ZYN::emulator::Emulator;
using ZYN::emulator::Options;

void usage() {
    std::cerr << "usage:\n"
                 "  zyndro_storage_emulator serve --state DIR [--host 127.0.0.1] [--port 0] [--port-file FILE]\n"
                 "      [--tls-dir DIR | --cert FILE --key FILE] [--plain-http] [--admin-secret S]\n"
                 "      [--threads N] [--longpoll-max SECONDS] [--read-timeout SECONDS] [--verbose] [--exit-with-parent]\n"
                 "  zyndro_storage_emulator admin --state DIR METHOD /admin/PATH [JSON]\n"
                 "      runs one admin call on the state folder without a server (not while one is serving it)\n"
                 "environment: ZYNDRO_EMULATOR_STATE, ZYNDRO_EMULATOR_ADMIN_SECRET\n";
}

// Options for the emulator plus what only main needs. rest collects, in order, every argument
// parse does not know, which adminCall reads as method, path and optional body.
struct Cli {
        Options options;
        std::string portFile;
        bool exitWithParent = false;
        // Where the admin secret comes from, for the start-up message.
        std::string secretSource;
        std::vector<std::string> rest;
};

// False, with the reason in error, when an option lacks its value. A number that is not one throws
// (std::stoi); main reports it.
[[nodiscard]] bool parse(int argc, char **argv, Cli &cli, std::string &error) {
    // Options that take the next argument. Checking membership first turns a trailing "--port"
    // into an error instead of a read past argv.
    static const std::set<std::string> withValue{"--state",   "--host",         "--port",        "--port-file",
                                                 "--tls-dir", "--cert",         "--key",         "--admin-secret",
                                                 "--threads", "--longpoll-max", "--read-timeout"};
    // Environment values are read first, so command-line options override them. An empty admin
    // secret variable is ignored, while an empty state variable leaves the folder empty, which
    // main then rejects.
    if (const char *state = std::getenv("ZYNDRO_EMULATOR_STATE")) cli.options.stateDir = state;
    if (const char *secret = std::getenv("ZYNDRO_EMULATOR_ADMIN_SECRET"); secret && *secret) {
        cli.options.adminSecret = secret;
        cli.secretSource = "from ZYNDRO_EMULATOR_ADMIN_SECRET";
    }
    // argv[1] is the command, so options start at index 2. The --threads value is raised to at
    // least 4 and --read-timeout to at least 1 second.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (withValue.count(arg) && i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        // Advances i past the value it takes, so the loop's own increment lands on the next
        // option.
        const auto value = [&]() -> std::string { return argv[++i]; };
        if (arg == "--state")
            cli.options.stateDir = value();
        else if (arg == "--host")
            cli.options.host = value();
        else if (arg == "--port")
            cli.options.port = std::stoi(value());
        else if (arg == "--port-file")
            cli.portFile = value();
        else if (arg == "--tls-dir") {
            // --tls-dir sets both files. A later --cert or --key overrides one of them, because
            // options apply in the order given.
            const std::string dir = value();
            cli.options.certFile = dir + "/server.crt";
            cli.options.keyFile = dir + "/server.key";
        } else if (arg == "--cert")
            cli.options.certFile = value();
        else if (arg == "--key")
            cli.options.keyFile = value();
        else if (arg == "--plain-http")
            cli.options.plainHttp = true;
        else if (arg == "--admin-secret") {
            cli.options.adminSecret = value();
            cli.secretSource = "from --admin-secret";
        } else if (arg == "--threads")
            cli.options.threads = std::max(4, std::stoi(value()));
        else if (arg == "--longpoll-max")
            cli.options.longPollMaxSeconds = std::stoi(value());
        else if (arg == "--read-timeout")
            cli.options.readTimeoutSeconds = std::max(1, std::stoi(value()));
        else if (arg == "--verbose")
            cli.options.verbose = true;
        else if (arg == "--exit-with-parent")
            cli.exitWithParent = true;
        else
            cli.rest.push_back(arg);
    }
    return true;
}

// The number goes to a fresh file of a random name beside the target (O_EXCL: never an existing file or a
// link someone planted), which then replaces the target: readers never see a half-written number, and a link
// at the target's name is replaced, not followed.
void writePortFile(const std::string &file, int port) {
    // mkstemp replaces the six X characters in place, so tmp then holds the real name that rename
    // and unlink use.
    std::string tmp = file + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) throw std::runtime_error("cannot create a file beside " + file + ": " + std::strerror(errno));
    const std::string text = std::to_string(port) + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // errno is saved before unlink, which may change it. On failure the temporary file is removed
    // so it does not linger beside the target.
    if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write the port file " + file + ": " + std::strerror(error));
    }
}

// The generated secret is 0600 from its first byte and never written through a link. Returns where it is.
std::string ensureAdminSecret(Options &options) {
    const auto file = options.stateDir / "admin-secret";
    // A secret given by option or environment wins. The empty return keeps the source message that
    // parse already set.
    if (!options.adminSecret.empty()) return {};
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // EEXIST means the file is already there, so it is read instead. If a link sits at that name,
    // the read-only open with O_NOFOLLOW fails, and that failure is thrown.
    if (fd < 0 && errno == EEXIST) {
        const int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
        std::string text(256, '\0');
        const ssize_t size = ::read(in, text.data(), text.size());
        ::close(in);
        // Only the first 256 bytes are read. A read error leaves the text empty, which is then
        // reported as an empty file. The secret is the text up to the first line break.
        text.resize(size > 0 ? static_cast<size_t>(size) : 0);
        options.adminSecret = text.substr(0, text.find_first_of("\r\n"));
        if (options.adminSecret.empty()) throw std::runtime_error("the admin secret file " + file.string() + " is empty");
        return "in " + file.string();
    }
    if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
    // The new secret ends with a newline, so the read path above finds the same value on the next
    // start.
    options.adminSecret = ZYN::emulator::randomToken(24);
    const std::string text = options.adminSecret + "\n";
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + file.string());
    return "in " + file.string() + " (made now)";
}

// Returns 2 for a missing TLS setup, 1 when exit-with-parent cannot be arranged, and 0 after a
// signal has stopped the server.
int serve(Cli &cli) {
    auto &options = cli.options;
    if (!options.plainHttp && (options.certFile.empty() || options.keyFile.empty())) {
        std::cerr << "HTTPS needs --tls-dir (made by make-test-ca) or --cert/--key; --plain-http for HTTP\n";
        return 2;
    }
    if (std::string file = ensureAdminSecret(options); !file.empty()) cli.secretSource = std::move(file);
    // Signals are taken by sigwait below; block them before any server thread exists.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the signal mask, so blocking before the Emulator starts leaves sigwait as
    // the only receiver of SIGINT and SIGTERM.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A test that dies must not leave its emulator behind.
    if (cli.exitWithParent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() == 1)) return 1;
    Emulator emulator(options);
    emulator.start();
    const std::string base = emulator.baseUrl();
    std::cout << "zyndro_storage_emulator listening on " << base << "\n"
              << "  ZYNDRO_API_URL=" << base << "/ ZYNDRO_DRIVE_API_URL=" << base << "/ ZYNDRO_NOTIFY_API_URL=" << base
              << "/ ZYNDRO_LOGIN_URL=" << base << "/login\n"
              << "  admin secret " << cli.secretSource << "\n"
              << std::flush;
    // The port file is written only after start, so a reader waiting for it finds the port
    // actually bound, which matters with --port 0.
    if (!cli.portFile.empty()) writePortFile(cli.portFile, emulator.port());
    int received = 0;
    // Blocks until SIGINT or SIGTERM arrives; either one leads to the same stop.
    sigwait(&signals, &received);
    emulator.stop();
    return 0;
}

// Runs one admin request in this process on the state folder. The same random secret goes to the
// Emulator and into the request's own header, so no stored secret is needed.
int adminCall(Cli &cli) {
    if (cli.rest.size() < 2) {
        usage();
        return 2;
    }
    cli.options.adminSecret = ZYN::emulator::randomToken(16);
    Emulator emulator(cli.options);
    ZYN::emulator::Request request;
    request.method = cli.rest[0];
    request.path = cli.rest[1];
    // A query after '?' is parsed into request.query, and the path segments leave it out.
    const auto queryStart = request.path.find('?');
    if (queryStart != std::string::npos) request.query = ZYN::emulator::parseForm(request.path.substr(queryStart + 1));
    request.segments = ZYN::emulator::splitPath(request.path.substr(0, queryStart));
    request.body = cli.rest.size() > 2 ? cli.rest[2] : "";
    request.headers["x-admin-secret"] = cli.options.adminSecret;
    // Checked after the request is built, and before handle is called.
    if (request.segments.empty() || request.segments.front() != "admin") {
        std::cerr << "only /admin/... paths can be called offline\n";
        return 2;
    }
    const auto reply = emulator.handle(request);
    std::cout << reply.body << std::endl;
    // Exits 0 for any status below 400 and 1 otherwise; the body is printed either way.
    return reply.status < 400 ? 0 : 1;
}

} // namespace

// Exit codes: 2 for usage, 1 for errors, otherwise whatever the command returns.
int main(int argc, char **argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    Cli cli;
    // What throws here is a library (Poco, the standard library) or an internal fault such as a state folder
    // in use; the message goes to the console.
    try {
        std::string error;
        if (!parse(argc, argv, cli, error)) {
            std::cerr << "error: " << error << "\n";
            return 1;
        }
        if (cli.options.stateDir.empty()) {
            usage();
            return 2;
        }
        // Every file and folder we make (database, blobs, sessions, secret, port file) is ours alone.
        umask(077);
        // The state folder is checked after the umask and before either command touches it.
        if (const std::string refusal = ZYN::emulator::privateStateDirRefusal(cli.options.stateDir); !refusal.empty()) {
            std::cerr << "error: " << refusal << "\n";
            return 1;
        }
        const std::string command = argv[1];
        if (command == "serve") return serve(cli);
        if (command == "admin") return adminCall(cli);
    } catch (const Poco::Exception &e) {
        std::cerr << "error: " << e.displayText() << "\n";
        return 1;
    } catch (const std::exception &e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    // An unknown command gets here only after its options parsed and its state folder passed the
    // checks.
    usage();
    return 2;
}
