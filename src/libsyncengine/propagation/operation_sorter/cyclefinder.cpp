/*
 * Finds one cycle in the sorter's reorderings. Each distinct operation pointer becomes a vertex,
 * and each pair (first, second) becomes an edge from first to second. An iterative Tarjan pass
 * labels the strongly connected components. The first pair whose two ends share a component then
 * seeds a breadth-first search from its second operation back to its first. The path found is
 * written to _completeCycle in chain order and logged.
 */
#include "cyclefinder.h"

#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <algorithm>
#include <deque>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace ZYN {

namespace {

// Component of every vertex (Tarjan, without recursion so that long chains cannot exhaust the stack).
std::vector<int> stronglyConnectedComponents(const std::vector<std::vector<int>> &edges) {
    const int count = static_cast<int>(edges.size());
    std::vector<int> index(count, -1), low(count, 0), component(count, -1);
    std::vector<bool> onStack(count, false);
    std::vector<int> stack;
    // Each frame stands for one recursive call; its edge index is advanced in place.
    std::vector<std::pair<int, size_t>> work; // vertex, next edge to look at
    int nextIndex = 0;
    int nextComponent = 0;
    for (int root = 0; root < count; ++root) {
        if (index[root] >= 0) continue;
        work.emplace_back(root, 0);
        while (!work.empty()) {
            // The references are not used after the emplace_back below, since continue re-reads
            // the top frame.
            auto &[vertex, edge] = work.back();
            // Edge 0 with no index yet marks the first visit to the vertex.
            if (edge == 0 && index[vertex] < 0) {
                index[vertex] = low[vertex] = nextIndex++;
                stack.push_back(vertex);
                onStack[vertex] = true;
            }
            if (edge < edges[vertex].size()) {
                const int next = edges[vertex][edge++];
                if (index[next] < 0) {
                    work.emplace_back(next, 0);
                } else if (onStack[next]) {
                    // An edge to a vertex still on the stack is a back edge inside the current
                    // component.
                    low[vertex] = std::min(low[vertex], index[next]);
                }
                continue;
            }
            // The vertex is a component root: the stack down to it forms one component.
            if (low[vertex] == index[vertex]) {
                int member = -1;
                do {
                    member = stack.back();
                    stack.pop_back();
                    onStack[member] = false;
                    component[member] = nextComponent;
                } while (member != vertex);
                ++nextComponent;
            }
            const int finished = vertex;
            work.pop_back();
            // Returning to the parent frame takes the child's low value, as the recursive form
            // would.
            if (!work.empty()) low[work.back().first] = std::min(low[work.back().first], low[finished]);
        }
    }
    return component;
}

} // namespace

CycleFinder::CycleFinder(const std::list<Reordering> &reorderings) : _reorderings(reorderings) {}

void CycleFinder::findCompleteCycle() {
    _completeCycle.clear();
    _hasCompleteCycle = false;

    std::unordered_map<const SyncOperation *, int> vertexOf;
    std::vector<SyncOpPtr> ops;
    const auto vertex = [&](const SyncOpPtr &op) {
        // Keyed by raw pointer, so each operation keeps one vertex, numbered in order of first
        // appearance.
        const auto [found, isNew] = vertexOf.try_emplace(op.get(), static_cast<int>(ops.size()));
        if (isNew) ops.push_back(op);
        return found->second;
    };
    std::vector<std::pair<int, int>> pairs;
    for (const auto &[first, second] : _reorderings) {
        if (!first || !second) continue;
        pairs.emplace_back(vertex(first), vertex(second));
    }
    std::vector<std::vector<int>> edges(ops.size());
    for (const auto &[from, to] : pairs) edges[from].push_back(to);
    const std::vector<int> component = stronglyConnectedComponents(edges);

    for (const auto &[start, next] : pairs) {
        // A pair with the same operation at both ends, or with ends in different components,
        // cannot start a reported cycle.
        if (start == next || component[start] != component[next]) continue;
        // Shortest way from `next` back to `start` inside their component.
        std::vector<int> previous(ops.size(), -1);
        std::deque<int> queue{next};
        // The seed is marked as its own predecessor so it counts as visited.
        previous[next] = next;
        // Start shares next's component, so the search, kept inside that component, reaches it.
        while (!queue.empty() && previous[start] < 0) {
            const int current = queue.front();
            queue.pop_front();
            for (const int to : edges[current]) {
                if (previous[to] >= 0 || component[to] != component[start]) continue;
                previous[to] = current;
                queue.push_back(to);
            }
        }
        std::vector<int> chain;
        // With pairs a→b, b→c, c→a, start a and next b: previous[a] is c and previous[c] is b, so
        // chain becomes [c, b, a], reversed to a, b, c.
        for (int current = previous[start]; current != next; current = previous[current]) chain.push_back(current);
        chain.push_back(next);
        chain.push_back(start);
        std::reverse(chain.begin(), chain.end()); // start, next, ..., the operation that leads back to start
        for (const int member : chain) (void) _completeCycle.pushOp(ops[member]);
        _hasCompleteCycle = true;
        LOG_INFO(Utility::logger(), "Cycle found!");
        logCycle(_completeCycle);
        return;
    }
}

void logCycle(const SyncOperationList &list) {
    std::ostringstream text;
    text << "Chain is now:";
    for (const UniqueId id : list.opSortedList()) text << " " << id;
    LOG_INFO(Utility::logger(), text.str());
}

} // namespace ZYN
