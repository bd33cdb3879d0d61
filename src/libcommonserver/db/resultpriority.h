#pragma once

#include "libcommon/utility/types.h"

#include <vector>

namespace ZYN {

// Folds the result of one failed step into the overall result of a series of steps: the candidate
// replaces the destination when its code stands strictly earlier in the priority list. Codes that are
// not in the list share the lowest priority, so they never replace anything.
void mergeExitInfoByPriority(ExitInfo &destination, const ExitInfo &candidate, const std::vector<ExitCode> &priorityList);

} // namespace ZYN
