#pragma once

#include "libcommon/utility/types.h"

#include <optional>
#include <string>
#include <vector>

namespace ZYN {

// The rules that keep a sync folder apart from the program's own folders, and one process on one sync folder and
// one data folder. A folder is claimed by an flock on a lock file (one in the data folder, one in the sync folder):
// the kernel releases it when the process dies, however it dies, so a lock file is never stale and never unlinked.
// The lock files also say which process holds them, for the refusal of another. An object lives on the thread that
// made it; the locks last as long as it does.
class SyncFolderGuard {
    public:
        // The lock file in the data folder.
        static constexpr const char *dataLockName = ".zyndro-data.lock";
        // The lock file in the sync folder; the sync must leave it out (an exclusion template of its own).
        static constexpr const char *syncLockName = ".zyndro-sync.lock";

        // A folder that a sync folder may neither hold nor be inside of, and what it is for a person.
        struct OwnFolder {
                SyncPath path;
                std::string what;
                // A sync folder inside it is refused too, not only one that holds it.
                bool noSyncInside = false;
        };

        // The program's folders of a data folder: the data folder itself, the keyring, the cache and the temporary
        // folders, as the environment places them.
        static std::vector<OwnFolder> ownFolders(const SyncPath &dataDir);
        // Why the sync folder may not be synced beside these folders; nothing when it may. Paths are compared once
        // their links are resolved, so another name of the same folder is no way round.
        static std::optional<std::string> nestingProblem(const SyncPath &syncFolder, const std::vector<OwnFolder> &folders);

        SyncFolderGuard() = default;
        ~SyncFolderGuard();
        SyncFolderGuard(const SyncFolderGuard &) = delete;
        SyncFolderGuard &operator=(const SyncFolderGuard &) = delete;

        // Claims the data folder for this process; false, with who holds it, when another process does. The other
        // folder of this process (the sync folder) is written in the lock file for that message.
        [[nodiscard]] bool claimDataFolder(const SyncPath &dataDir, const SyncPath &syncFolder, std::string &error);
        // Claims the sync folder (which must exist) for this process, in the same way.
        [[nodiscard]] bool claimSyncFolder(const SyncPath &syncFolder, const SyncPath &dataDir, std::string &error);

    private:
        // Locks dir/name and writes this process's id and `other` (its other folder, in words) into it; fd is kept
        // open for the lock's life.
        [[nodiscard]] static bool claim(const SyncPath &dir, const char *name, const std::string &what, const std::string &other,
                                        int &fd, std::string &error);

        int _dataLock = -1;
        int _syncLock = -1;
};

} // namespace ZYN
