#pragma once

#include "libsyncengine/reconciliation/syncoperation.h"

#include <list>
#include <utility>

namespace ZYN {

// Finds one cycle among the sorter's reorderings: pairs (a, b) that read "a now comes after b". The first pair, in
// record order, that lies on a cycle starts the reported cycle; the rest is a shortest way back to it. A graph
// search: strongly connected components, then one breadth-first search, both linear in the number of pairs. Built,
// searched once and dropped by the sorter on its thread; holds a copy of the record; no lock.
class CycleFinder {
    public:
        using Reordering = std::pair<SyncOpPtr, SyncOpPtr>;

        explicit CycleFinder(const std::list<Reordering> &reorderings);

        void findCompleteCycle();
        bool hasCompleteCycle() const { return _hasCompleteCycle; }
        // The operations of the cycle in chain order, each once; empty without a cycle.
        SyncOperationList &completeCycle() { return _completeCycle; }

    private:
        std::list<Reordering> _reorderings;
        SyncOperationList _completeCycle;
        bool _hasCompleteCycle = false;
};

// One log line: "Chain is now:" and the ids of the list's operations in order.
void logCycle(const SyncOperationList &list);

} // namespace ZYN
