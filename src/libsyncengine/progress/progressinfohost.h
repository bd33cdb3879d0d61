#pragma once

namespace ZYN {

class SyncFileItem;

// What the progress store needs of the sync that owns it; the sync orchestrator implements it.
class ProgressInfoHost {
    public:
        virtual ~ProgressInfoHost() = default;

        // Row id of the sync in the settings database.
        virtual int syncDbId() const = 0;
        // Hands an item's new state on to the server application (completed-item signal to the client).
        virtual void addCompletedItem(int syncDbId, const SyncFileItem &item) = 0;
};

} // namespace ZYN
