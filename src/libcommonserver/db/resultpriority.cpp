/*
 * Keeps, across a series of steps, the result whose exit code stands earliest in a priority list.
 */
#include "libcommonserver/db/resultpriority.h"

#include <algorithm>

namespace ZYN {

namespace {

// Index of the first match: for a list {A, B}, A ranks 0, B ranks 1 and any other code ranks 2.
size_t rank(ExitCode code, const std::vector<ExitCode> &priorityList) {
    return static_cast<size_t>(std::find(priorityList.begin(), priorityList.end(), code) - priorityList.begin());
}

} // namespace

void mergeExitInfoByPriority(ExitInfo &destination, const ExitInfo &candidate, const std::vector<ExitCode> &priorityList) {
    // Strict less-than, so on a tie the destination stays and the earlier of two equal results
    // wins.
    if (rank(candidate.code(), priorityList) < rank(destination.code(), priorityList)) destination = candidate;
}

} // namespace ZYN
