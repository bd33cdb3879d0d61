#pragma once

#include "clientchannel.h"
#include "serveroptions.h"

#include "libcommon/utility/types.h"
#include "libparms/db/error.h"

#include <log4cplus/logger.h>

#include <QObject>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class QCoreApplication;
class QSocketNotifier;

namespace ZYN {

class CrashRecovery;
class ErrorRecorder;
class ParmsDb;
class SingleInstance;
class Sync;
class SyncFileItem;
class SyncPal;
class Vfs;

// The server process. init runs the start-up sequence on the main thread before the event loop; then the syncs start
// from the loop, and the loop's end (quit, SIGTERM, SIGINT) runs cleanup, which stops everything in order.
// Keeps one SyncPal and one Vfs per started sync, by sync id. Threads: the sync workers reach addError and
// addCompletedItem; the maps are read under their locks from any thread.
// Lock order: _syncPalMapMutex before _vfsMapMutex; both recursive, a thread holding one may take it again.
class AppServer : public QObject {
        Q_OBJECT

    public:
        // The exit code of a command line with an argument that is no option.
        static constexpr int badCommandLineExitCode = 2;

        AppServer(QCoreApplication &application, const std::vector<std::string> &args,
                  std::unique_ptr<ClientChannel> channel = nullptr);
        ~AppServer() override;

        // The start-up sequence. Throws std::runtime_error, with a text for the user, when the server cannot run.
        // Returns early, without an exception, for a one-shot option, a bad command line, another running server
        // and a crash loop (which queues the event loop's end).
        void init();
        // What follows init: the one-shot option, the message to the running server, or the event loop.
        int run();

        const ServerOptions &options() const { return _options; }

        // Refuses a sync whose folder (links resolved) contains or lies in another sync's folder.
        ExitInfo checkIfSyncIsValid(const Sync &sync);
        ExitInfo createAndStartVfs(const Sync &sync);
        ExitInfo initSyncPal(const Sync &sync, bool start, std::chrono::seconds startDelay, bool resumedByUser, bool firstInit);
        // Sets up and starts every stored sync; the first failure, the others being started all the same.
        ExitInfo startSyncs();

        void addError(const Error &error);
        ExitCode clearErrors(int syncDbId, bool autoResolved);
        void addCompletedItem(int syncDbId, const SyncFileItem &item, bool notify);

        // The stop sequence; runs once, when the event loop is about to end.
        void cleanup();

    protected:
        virtual SyncPath makeDbName(bool &alreadyExists);
        virtual std::shared_ptr<ParmsDb> initParmsDB(const SyncPath &dbPath, const std::string &version);
        virtual bool startClient();

    private:
        enum class Outcome { Run, OneShot, BadCommandLine, SecondInstance, CrashLoop };

        [[nodiscard]] bool initLogging();
        void initSingleInstance();
        void installStopSignals();
        void logPreviousRunMarkers();
        void openSettings();
        void initCaches();
        void initProxyAndAutostart();
        void refreshUsers();
        [[nodiscard]] bool crashLoop();
        void scheduleSyncs();

        ExitInfo updateAllUsersInfo();
        void startSyncsAndRetryOnError();
        void restartLongPausedSyncs();
        void stopAllSyncPals();
        void stopAllVfs();
        ExitInfo getVfs(int syncDbId, std::shared_ptr<Vfs> &vfs);

        int runOneShot();
        int forwardToRunningServer();
        void clearSyncNodes();
        void clearKeychainKeys();
        void onMessageReceivedFromAnotherProcess(const QString &message);
        void onStopSignal();

        QCoreApplication &_application;
        std::vector<std::string> _args;
        ServerOptions _options;
        Outcome _outcome = Outcome::Run;
        log4cplus::Logger _logger;
        std::unique_ptr<ClientChannel> _channel;
        std::unique_ptr<SingleInstance> _singleInstance;
        std::shared_ptr<ParmsDb> _parmsDb;
        std::unique_ptr<ErrorRecorder> _errorRecorder;
        QSocketNotifier *_stopNotifier = nullptr; // child of this object
        QTimer _restartSyncsTimer;
        bool _cleanedUp = false;

        std::unordered_map<int, std::shared_ptr<SyncPal>> _syncPalMap;
        std::recursive_mutex _syncPalMapMutex; // guards _syncPalMap; taken before _vfsMapMutex
        std::unordered_map<int, std::shared_ptr<Vfs>> _vfsMap;
        std::recursive_mutex _vfsMapMutex; // guards _vfsMap and the start flags
        bool _vfsInstallationDone = false;
        bool _vfsActivationDone = false;
        bool _vfsConnectionDone = false;
};

} // namespace ZYN
