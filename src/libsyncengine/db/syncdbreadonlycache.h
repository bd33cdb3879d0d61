#pragma once

// Placeholder until the in-memory copy of the node table lands here; its owner replaces this file.

namespace ZYN {

class SyncDb;

class SyncDbReadOnlyCache {
    public:
        explicit SyncDbReadOnlyCache(SyncDb &syncDb) : _syncDb(syncDb) {}

    private:
        SyncDb &_syncDb;
};

} // namespace ZYN
