#pragma once

#include "runneroptions.h"

#include <memory>
#include <string>

namespace ZYN {

class ParmsDb;

// The settings database of one runner data folder: one user, account, drive and sync, written on the
// first run and found again by later ones, as the server keeps them. Works on the process-wide ParmsDb,
// from the runner's main thread only, before the sync starts.
class RunnerSettings {
    public:
        static constexpr const char *settingsFileName = ".parms.db";

        // What the service says about the drive, needed only when the sync row is first written.
        struct DriveFacts {
                int accountId = 0;
                std::string name;
        };

        // Creates the data folder (0700): it holds the settings, the sync's state and the log.
        [[nodiscard]] static bool prepareDataDir(const SyncPath &dataDir, std::string &error);
        // Opens or creates the folder's settings database as the process-wide one.
        [[nodiscard]] static bool open(const SyncPath &dataDir, std::string &error);

        // Keeps the sync folder's lock file out of the sync, as a user exclusion template.
        [[nodiscard]] static bool excludeLockFile(std::string &error);

        // Makes the settings' proxy the one every request of the process goes through, as the server does when it
        // starts; before any request. A proxy password is read from the credential store for each connection.
        [[nodiscard]] static bool applyProxy(std::string &error);

        // The row of the service's user, written with a new credential key when missing.
        [[nodiscard]] static bool ensureUser(int userId, int &userDbId, std::string &keychainKey, std::string &error);

        // The stored sync; syncDbId 0 when there is none yet. A stored sync that is not the one the options
        // describe (another folder, drive, user or remote folder) is an error: a data folder holds one sync.
        [[nodiscard]] static bool findSync(const RunnerOptions &options, int &syncDbId, std::string &error);

        // Writes the account, drive and sync rows of a first run (each one only when missing, so that a first run
        // cut short is completed by the next) and creates the local folder. The sync database goes in the data folder.
        [[nodiscard]] static bool addSync(const RunnerOptions &options, int userDbId, const DriveFacts &facts, int &syncDbId,
                                          std::string &error);

    private:
        static std::shared_ptr<ParmsDb> db();
        [[nodiscard]] static bool ensureAccount(int userDbId, int accountId, int &accountDbId, std::string &error);
        [[nodiscard]] static bool ensureDrive(int accountDbId, int driveId, const std::string &name, int &driveDbId,
                                              std::string &error);
};

} // namespace ZYN
