#pragma once

#include "libsyncengine/syncpal/abstractpropagatorjob.h"

#include <memory>

namespace ZYN {

class DirectoryEntry;
class SyncPal;

// Brings a sync in line with changed exclusion templates: every local item that the templates now exclude loses
// its row in the sync database (with the rows below it), and an item excluded by a warning template is reported
// to the user. Files are never touched on either side.
// Owned by shared pointers (the SyncPal and the sync job manager); runs once on a pool thread or in its caller's
// thread while the sync loop is stopped; abort (any thread) is honoured before each entry. No lock of its own.
class ExcludeListPropagator : public AbstractPropagatorJob {
    public:
        explicit ExcludeListPropagator(std::shared_ptr<SyncPal> syncPal);
        ~ExcludeListPropagator() override;

    protected:
        [[nodiscard]] ExitInfo runJob() override;

    private:
        [[nodiscard]] ExitInfo checkItems();
        [[nodiscard]] ExitInfo checkItem(const DirectoryEntry &entry);

        std::shared_ptr<SyncPal> _syncPal;
};

} // namespace ZYN
