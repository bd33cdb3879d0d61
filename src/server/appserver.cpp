// AppServer: construction, the start-up sequence, the run step and the stop sequence.
#include "appserver.h"

#include "crashrecovery.h"
#include "errorrecorder.h"
#include "singleinstance.h"

#include "libcommon/log/sentry/handler.h"
#include "libcommon/theme/theme.h"
#include "libcommon/utility/commonutility.h"
#include "libcommonserver/db/db.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/keychainmanager/keychainmanager.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/network/proxy.h"
#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "libparms/db/parameters.h"
#include "libparms/db/parmsdb.h"
#include "libsyncengine/jobs/syncjobmanager.h"
#include "libsyncengine/requests/exclusiontemplatecache.h"
#include "libsyncengine/requests/parameterscache.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "platform/process.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QUrl>
#include <QUrlQuery>

#include <csignal>
#include <iostream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace ZYN {

namespace {

// Passed to QCoreApplication at the start of init, before logging is set up.
constexpr const char *organisationDomain = "com.zyndro.desktop";
// Period of the timer that calls restartLongPausedSyncs once init completes.
constexpr auto restartSyncsInterval = std::chrono::milliseconds(15000);
constexpr const char *fatalErrorText = "Zyndro application will close due to a fatal error.";

// The stop signals reach the event loop through this pipe: the handler only writes one byte.
int stopPipe[2] = {-1, -1};

// Only write is called here, which is async-signal-safe; the pipe is non-blocking, so a full pipe
// drops the byte instead of blocking the handler, and one unread byte already wakes the notifier.
void onStopSignalCaught(int) {
    const int savedErrno = errno;
    const char byte = 1;
    (void)!::write(stopPipe[1], &byte, 1);
    errno = savedErrno;
}

// Logs and throws, so every start-up step that calls it ends init; being noreturn, it also keeps
// the Failed case in initSingleInstance from falling through into Primary.
[[noreturn]] void fail(const log4cplus::Logger &logger, const std::string &logLine, const std::string &text) {
    LOG_WARN(logger, logLine);
    throw std::runtime_error(text);
}

} // namespace

// _logger starts as the main logger and is replaced once initLogging succeeds.
AppServer::AppServer(QCoreApplication &application, const std::vector<std::string> &args, std::unique_ptr<ClientChannel> channel) :
    _application(application), _args(args), _logger(Log::mainLogger()), _channel(std::move(channel)) {}

// cleanup guards itself with _cleanedUp, so calling it here after aboutToQuit already ran it does
// nothing.
AppServer::~AppServer() {
    // A loop that never ran (a start that failed half-way) still leaves no sync running.
    if (!_syncPalMap.empty() || !_vfsMap.empty()) cleanup();
    // The log may not exist when initLogging failed, hence the check before logging.
    if (Log::instance()) LOG_DEBUG(_logger, "~AppServer");
}

bool AppServer::initLogging() {
    SyncPath logDir;
    IoError ioError = IoError::Success;
    // The path must be found and the IoError must be Success; either failure makes init throw.
    if (!IoHelper::logDirectoryPath(logDir, ioError) || ioError != IoError::Success) return false;
    const auto log = Log::instance(logDir / Utility::logFileNameWithTime());
    if (!log) return false;
    _logger = log->getLogger();
    return true;
}

// Order matters: acquire the lock, install the signals, then listen; a secondary start stops after
// acquire with its outcome set, and every failure throws.
void AppServer::initSingleInstance() {
    const SyncPath runtimeDir = CommonUtility::getRuntimeDir();
    if (runtimeDir.empty()) fail(_logger, "Error in CommonUtility::getRuntimeDir", "Unable to find the runtime folder.");
    _singleInstance = std::make_unique<SingleInstance>(runtimeDir, Theme::instance()->appName());
    std::string error;
    switch (_singleInstance->acquire(error)) {
        case SingleInstance::Role::Secondary:
            LOG_INFO(_logger, "AppServer already running");
            _outcome = Outcome::SecondInstance;
            return;
        case SingleInstance::Role::Failed:
            fail(_logger, "Error in SingleInstance::acquire: " + error, "Unable to check for a running server: " + error);
        case SingleInstance::Role::Primary:
            break;
    }
    // Before others can see us: a stop or crash signal from then on is handled.
    installStopSignals();
    if (!_singleInstance->listen(error))
        fail(_logger, "Error in SingleInstance::listen: " + error, "Unable to listen for other starts: " + error);
    connect(_singleInstance.get(), &SingleInstance::messageReceived, this, &AppServer::onMessageReceivedFromAnotherProcess);
}

// The crash handlers are set up by CommonUtility; here SIGTERM and SIGINT are routed to the event
// loop through stopPipe.
void AppServer::installStopSignals() {
    // The crash signals leave their marker for the next start; SIGTERM and SIGINT end the loop in order instead.
    if (!CommonUtility::installSignalHandler(AppType::Server)) LOG_WARN(_logger, "Error in CommonUtility::installSignalHandler");
    // The pipe is created only once, so a second call reuses it.
    if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        fail(_logger, "Error in pipe2", "Unable to handle the stop signals.");
    }
    struct sigaction action {};
    action.sa_handler = onStopSignalCaught;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes most system calls interrupted by these signals resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0 || ::sigaction(SIGINT, &action, nullptr) != 0) {
        fail(_logger, "Error in sigaction", "Unable to handle the stop signals.");
    }
    // Owned by this object through the Qt parent; it fires whenever stopPipe holds unread bytes.
    _stopNotifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, this);
    connect(_stopNotifier, &QSocketNotifier::activated, this, &AppServer::onStopSignal);
}

// Several signals may have queued several bytes; all are drained so the notifier does not fire
// again for the same stop.
void AppServer::onStopSignal() {
    char bytes[16];
    while (::read(stopPipe[0], bytes, sizeof(bytes)) > 0) {
    }
    LOG_INFO(_logger, "Stop signal received");
    _application.quit();
}

void AppServer::logPreviousRunMarkers() {
    for (const SignalCategory category : {SignalCategory::Crash, SignalCategory::Kill}) {
        SignalType signal = SignalType::None;
        // A read failure is only logged; signal then stays None and that category is skipped.
        if (!CommonUtility::readSignalFile(AppType::Server, category, signal))
            LOG_WARN(_logger, "Error in CommonUtility::readSignalFile for " << toStringWithCode(category));
        if (signal == SignalType::None) continue;
        LOG_INFO(_logger, "Restarting after a " << toStringWithCode(category) << " with signal " << toStringWithCode(signal));
    }
}

// Forwards to Db; an empty path makes openSettings throw.
SyncPath AppServer::makeDbName(bool &alreadyExists) {
    return Db::makeParmsDbName(alreadyExists);
}

// Forwards to ParmsDb::instance with the given path and version.
std::shared_ptr<ParmsDb> AppServer::initParmsDB(const SyncPath &dbPath, const std::string &version) {
    return ParmsDb::instance(dbPath, version, false, false);
}

// Needs _channel set, since the ErrorRecorder built here reports through it; init sets a default
// channel first.
void AppServer::openSettings() {
    bool alreadyExists = false;
    const SyncPath dbPath = makeDbName(alreadyExists);
    if (dbPath.empty()) fail(_logger, "Error in AppServer::makeDbName", "Unable to get ParmsDb path.");
    LOG_INFO(_logger, "New DB exists : " << dbPath.string() << " => " << (alreadyExists ? "true" : "false"));

    _parmsDb = initParmsDB(dbPath, Theme::instance()->version());
    if (!_parmsDb) {
        // The file is left as it is: a settings database we cannot read is the user's to look at, never replaced.
        const std::string reason = ParmsDb::lastOpenError();
        fail(_logger, "Error in AppServer::initParmsDB: " + reason,
             "Unable to initialize ParmsDb. " + (reason.empty() ? "Cannot open " + dbPath.string() : reason));
    }
    _errorRecorder = std::make_unique<ErrorRecorder>(_parmsDb, *_channel, _logger);
    // From here on addError works, so later steps can record errors instead of throwing.
    if (clearErrors(0, false) != ExitCode::Ok) fail(_logger, "Error in AppServer::clearErrors", "Unable to clear old errors.");
}

// Runs after openSettings, because the app identifier is read from _parmsDb.
void AppServer::initCaches() {
    if (!KeyChainManager::instance())
        fail(_logger, "Error in KeyChainManager::instance", "Unable to initialize key chain manager.");
    const auto parameters = ParametersCache::instance();
    if (!parameters) fail(_logger, "Error in ParametersCache::instance", "Unable to initialize parameters cache.");
    if (const auto handler = sentry::Handler::instance()) {
        AppStateValue appUid = std::string();
        bool found = false;
        if (_parmsDb->selectAppState(AppStateKey::AppUid, appUid, found) && found)
            handler->setAppUUID(std::get<std::string>(appUid));
    }
    const Parameters current = parameters->parameters();
    // A log that cannot be configured is recorded as an error but does not stop the start.
    if (const auto log = Log::instance(); !log || !log->configure(current.useLog(), current.logLevel(), current.purgeOldLogs())) {
        LOG_WARN(_logger, "Error in Log::configure");
        addError(Error(Utility::errId(__FILE__, __LINE__), ExitCode::SystemError, ExitCause::Unknown));
    }
    if (!ExclusionTemplateCache::instance())
        fail(_logger, "Error in ExclusionTemplateCache::instance", "Unable to initialize exclusion template cache.");
}

// An undefined proxy type is rewritten as None and saved; only a failed save is fatal.
void AppServer::initProxyAndAutostart() {
    const auto parameters = ParametersCache::instance();
    Parameters current = parameters->parameters();
    ProxyConfig config = current.proxyConfig();
    if (config.type() == ProxyType::Undefined) {
        LOG_WARN(_logger, "Proxy type is undefined, fix it");
        config.setType(ProxyType::None);
        current.setProxyConfig(config);
        parameters->setParameters(current);
        ExitCode code = ExitCode::Ok;
        parameters->save(&code);
        if (code != ExitCode::Ok)
            fail(_logger, "Error in ServerRequests::fixProxyConfig: code=" + toStringWithCode(code), "Unable to fix proxy type.");
    }
    const auto proxy = Proxy::instance(config);
    if (!proxy) fail(_logger, "Error in AppServer::setupProxy", "Unable to initialize proxy.");
    // The process-wide proxy may exist already (made by an earlier request): it takes the settings' one.
    proxy->setProxyConfig(config);

    const std::string appName = Theme::instance()->appName();
    const std::string clientName = Theme::instance()->appClientName();
    // Written again at every start while auto-start is on, so that a moved program is still found.
    (void)Utility::setLaunchOnStartup(appName, clientName, false); // a failure leaves the entry as it was
    if (current.autoStart() && !Utility::hasLaunchOnStartup(appName))
        (void)Utility::setLaunchOnStartup(appName, clientName, true); // not having it is no reason to stop
}

// Only codes other than Ok, InvalidToken and TokenRefreshed are recorded as errors; the start goes
// on in every case.
void AppServer::refreshUsers() {
    const ExitInfo result = updateAllUsersInfo();
    // A user whose sign-in was revoked is shown as such by the refresh itself; that is no start-up error.
    if (result.code() != ExitCode::Ok && result.code() != ExitCode::InvalidToken && result.code() != ExitCode::TokenRefreshed) {
        LOG_WARN(_logger, "Error in updateAllUsersInfo: " << toStringWithCode(result));
        addError(Error(Utility::errId(__FILE__, __LINE__), result));
    }
}

// True when CrashRecovery asks to quit, given whether this start follows a crash
// (_options.crashRecovered); its errors go through addError.
bool AppServer::crashLoop() {
    CrashRecovery recovery(_parmsDb, _logger, CrashRecovery::systemNow, [this](const Error &error) { addError(error); });
    bool quit = false;
    std::string message;
    recovery.handleCrashRecovery(_options.crashRecovered, CrashRecovery::windowSeconds(), quit, message);
    if (!quit) return false;
    LOG_WARN(_logger, "Crash loop detected");
    // No window to show it in: the message goes where whoever started the server reads it.
    std::cerr << fatalErrorText << " " << message << std::endl;
    return true;
}

// A temporary file is created first as a probe; if that fails the error is recorded and no sync is
// started.
void AppServer::scheduleSyncs() {
    const IoError ioError = Utility::tryCreateTmpFile("testFile");
    if (ioError != IoError::Success) {
        addError(Error(Utility::errId(__FILE__, __LINE__), ExitCode::SystemError, ExitCause::TmpDirAccessError));
        return;
    }
    LOG_DEBUG(_logger, "Start syncs");
    // A zero-delay timer defers the start until the event loop runs.
    QTimer::singleShot(0, this, [this] { startSyncsAndRetryOnError(); });
}

// Sets _outcome for run to act on; each failing step throws, and the early returns cover bad
// options, one-shot commands, a second instance and a crash loop.
void AppServer::init() {
    QCoreApplication::setOrganizationDomain(organisationDomain);
    QCoreApplication::setApplicationName(QString::fromStdString(Theme::instance()->appName()));
    QCoreApplication::setApplicationVersion(QString::fromStdString(Theme::instance()->version()));
    if (!initLogging()) throw std::runtime_error("Unable to init logging.");

    // Unknown options end the start before the single-instance lock is taken.
    _options = ServerOptions::parse(_args);
    if (!_options.unknown.empty()) {
        for (const auto &option : _options.unknown) {
            LOG_WARN(_logger, "Unrecognized option '" << option << "'");
            std::cerr << ServerOptions::unknownOptionText(option);
        }
        _outcome = Outcome::BadCommandLine;
        return;
    }
    if (_options.oneShot()) {
        LOG_INFO(_logger, "Command line options processed");
        _outcome = Outcome::OneShot;
        return;
    }
    initSingleInstance();
    if (_outcome == Outcome::SecondInstance) return;

    // Connected only for the primary instance, so the cleanup of syncs and settings runs when the
    // loop ends.
    connect(&_application, &QCoreApplication::aboutToQuit, this, &AppServer::cleanup);
    logPreviousRunMarkers();
    // Only set when no channel was passed in, and before openSettings, which needs it.
    if (!_channel) _channel = std::make_unique<LoggingClientChannel>(_logger);
    openSettings();
    initCaches();
    initProxyAndAutostart();

    refreshUsers();
    // The quit is queued so that run's exec returns at once after processing it.
    if (crashLoop()) {
        _outcome = Outcome::CrashLoop;
        QTimer::singleShot(0, &_application, &QCoreApplication::quit);
        return;
    }
    scheduleSyncs();
    if (!SyncJobManager::instance()) fail(_logger, "Error in SyncJobManager::instance", "Unable to initialize Sync job manager.");
    if (!Utility::registerUrlScheme()) LOG_ERROR(_logger, "Failed to register login redirection");
    // Skipped with noClient; otherwise a client that cannot be started ends the start.
    if (!_options.noClient && !startClient()) fail(_logger, "Error in startClient", "Failed to start Zyndro client.");

    connect(&_restartSyncsTimer, &QTimer::timeout, this, &AppServer::restartLongPausedSyncs);
    _restartSyncsTimer.start(restartSyncsInterval);
}

// Dispatches on the outcome init left; only CrashLoop and Run enter the event loop.
int AppServer::run() {
    switch (_outcome) {
        case Outcome::OneShot:
            return runOneShot();
        case Outcome::BadCommandLine:
            return badCommandLineExitCode;
        case Outcome::SecondInstance:
            return forwardToRunningServer();
        case Outcome::CrashLoop:
        case Outcome::Run:
            return QCoreApplication::exec();
    }
    // Reached only for an _outcome value outside the listed cases.
    return QCoreApplication::exec();
}

// Always returns 0, whether or not the message reached the running server.
int AppServer::forwardToRunningServer() {
    std::cout << "Server already running" << std::endl;
    if (!_options.settingsAsked && !_options.synthesisAsked && _options.redirectLoginUrl.empty())
        std::cout << "Asking the running server to start a newClient." << std::endl;
    std::string error;
    // Whether it was delivered or not, this start is done: the running server is the one that works.
    if (!SingleInstance::sendMessage(_singleInstance->lockFilePath().parent_path(), Theme::instance()->appName(),
                                     _options.messageForRunningInstance(), SingleInstance::defaultTimeoutMs, error)) {
        LOG_WARN(_logger, "Message to the running server not delivered: " << error);
    }
    return 0;
}

// Messages have the form "word$$$payload"; only the word before the first "$$$" is logged.
void AppServer::onMessageReceivedFromAnotherProcess(const QString &message) {
    // The link carries a sign-in code: only the word is logged.
    LOG_DEBUG(_logger, "Message received from another Zyndro process: '" << message.section("$$$", 0, 0).toStdString() << "'");
    if (message.startsWith("redirectLogin$$$")) {
        // The last "$$$" part is parsed like a command line, and only a link that ServerOptions
        // accepts yields a non-empty redirectLoginUrl.
        const ServerOptions link = ServerOptions::parse({message.section("$$$", -1).toStdString()});
        if (link.redirectLoginUrl.empty()) {
            LOG_WARN(_logger, "Sign-in link refused: not a complete link of ours");
            return;
        }
        const QUrlQuery query(QUrl(QString::fromStdString(link.redirectLoginUrl)));
        // A missing "code" or "state" item is passed on as an empty string.
        _channel->authorizationCodeReceived(query.queryItemValue("code").toStdString(), query.queryItemValue("state").toStdString());
    } else if (message == "showSynthesis") {
        _channel->showSynthesis();
    } else if (message == "showSettings") {
        _channel->showSettings();
    } else if (message == "restartClient") {
        if (_options.noClient) {
            LOG_INFO(_logger, "A new client was asked for; this server runs without one");
        } else if (!startClient()) {
            LOG_ERROR(_logger, "Failed to start the client");
        }
    } else {
        LOG_WARN(_logger, "Unknown message received from another Zyndro process");
    }
}

// Idempotent through _cleanedUp, because aboutToQuit and the destructor may both call it.
void AppServer::cleanup() {
    if (_cleanedUp) return;
    _cleanedUp = true;
    LOG_DEBUG(_logger, "AppServer::cleanup");
    // The timer stops first so no sync is restarted while the rest shuts down.
    _restartSyncsTimer.stop();
    if (const auto manager = SyncJobManager::instance()) manager->stop();
    LOG_DEBUG(_logger, "SyncJobManager stopped");
    stopAllSyncPals();
    stopAllVfs();
    // Runs only after the sync pals and VFS are stopped, since those may still use jobs.
    SyncJobManager::clear();
    LOG_DEBUG(_logger, "SyncJobManager::clear() done");
    {
        const std::scoped_lock lock(_syncPalMapMutex);
        _syncPalMap.clear();
    }
    {
        const std::scoped_lock lock(_vfsMapMutex);
        _vfsMap.clear();
    }
    // The shared ParmsDb instance is reset as well as the member, so a later instance call opens
    // afresh.
    if (_parmsDb) {
        _parmsDb->close();
        _parmsDb.reset();
        ParmsDb::reset();
        LOG_DEBUG(_logger, "ParmsDb closed");
    }
    SyncPath tmpDir;
    IoError ioError = IoError::Success;
    // Result ignored: a temporary folder that stays behind does no harm.
    if (IoHelper::appTmpDirectoryPath(tmpDir, ioError)) (void)IoHelper::deleteItem(tmpDir, ioError); // leftovers are harmless
    // Last: until here a new start must not take over.
    if (_singleInstance) _singleInstance->release();
    LOG_DEBUG(_logger, "AppServer::cleanup done");
}

} // namespace ZYN

namespace ZYN {

// The client program is expected next to the server's own executable; it gets its file name as
// argv[0] and no kept descriptor.
bool AppServer::startClient() {
    const SyncPath program = CommonUtility::applicationFilePath().parent_path() / Theme::instance()->appClientName();
    pid_t pid = 0;
    std::string error;
    if (!Process::spawn(program, {program.filename().string()}, -1, pid, error)) {
        LOG_WARN(_logger, "Failed to start Zyndro client: " << error);
        return false;
    }
    // The pid is only logged; the server never waits for the client.
    LOG_INFO(_logger, "Client started, pid=" << pid);
    return true;
}

} // namespace ZYN
