#pragma once

#include "libcommon/utility/types.h"
#include "libsyncengine/syncpal/syncpal.h"
#include "support/emulator.h"
#include "support/settingsfixture.h"
#include "support/tempdir.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace ZYN::test {

// What one item of a tree is, as both sides must agree on it.
struct ItemState {
        bool dir = false;
        std::string hash; // XXH3 of the contents, files only
        std::string linkTarget;
        bool operator==(const ItemState &) const = default;
};
using TreeState = std::map<std::string, ItemState>; // path relative to the sync root, '/'-separated

std::ostream &operator<<(std::ostream &out, const TreeState &tree);
void PrintTo(const ItemState &item, std::ostream *out);

// A fresh emulator drive, a temporary sync folder and a real sync between them (every worker of the engine), with the
// default exclusion templates that ship with the program.
// Used from the test thread only; the sync's own threads report errors through the error callback.
class EndToEndSync {
    public:
        static constexpr int syncDbId = 1;

        EndToEndSync();
        ~EndToEndSync();

        SyncPath localRoot() const { return _syncDir.path() / "sync"; }
        std::string rootId() const { return std::to_string(_settings.account().rootId); }
        const EmulatorAccount &account() const { return _settings.account(); }
        const Emulator &emulator() const { return _emulator; }
        Emulator &emulator() { return _emulator; }
        SyncPal &syncPal() { return *_syncPal; }

        void start() { _syncPal->start(); }
        // Stops the sync and starts a new one on the same databases, as when the program starts again.
        void restart();

        // Waits until a whole cycle found nothing to do after every change made so far had reached the observers;
        // false when it never settles within the bound.
        [[nodiscard]] bool runUntilIdle(std::chrono::seconds bound = std::chrono::seconds(60));

        // Remote side, through the emulator's admin routes.
        std::string remoteId(const std::string &path) const;
        std::string addRemote(const std::string &parentPath, const std::string &name, bool dir,
                              const std::string &content = "remote") const;
        // Moves the item at this path to the trash.
        void trashRemote(const std::string &path) const;
        void editRemote(const std::string &path, const std::string &content) const;
        // Moves the item at this path into the folder at parentPath ("" is the root), under newName when given.
        void moveRemote(const std::string &path, const std::string &parentPath, const std::string &newName = {}) const;
        void renameRemote(const std::string &path, const std::string &newName) const;
        // Both sides changed at once: the sync is paused, `change` runs, and the sync resumes once both observers
        // have seen something (so one cycle finds both changes); false when the sync never paused or an observer
        // saw nothing.
        [[nodiscard]] bool changeBothSidesAtOnce(const std::function<void()> &change);

        TreeState remoteTree() const;
        TreeState localTree() const;

        // Every local item has a row that names the remote item at the same path.
        void expectDatabaseMatches(const TreeState &tree) const;

        const std::vector<Error> &errors() const { return _errors; }

    private:
        void useDefaultExclusionTemplates();
        void createSyncPal();

        TempDir _syncDir;
        TempDir _dbDir;
        Emulator _emulator;
        SettingsFixture _settings;
        std::shared_ptr<SyncPal> _syncPal;
        std::vector<Error> _errors; // filled on the sync's threads, read once the sync is idle
};

// Writes a file below the sync folder (a test failure when it cannot).
void localFile(EndToEndSync &sync, const std::string &path, const std::string &content = "local");

} // namespace ZYN::test
