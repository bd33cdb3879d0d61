#include "filedates.h"

namespace ZYN {

bool FileDates::creationTimeChanged(int64_t expected, int64_t found) {
    // A birth time that could never have been set cannot tell anything.
    if constexpr (!creationTimeCanBeSet) return false;
    return expected != found;
}

bool FileDates::datesChanged(int64_t expectedCreation, int64_t expectedModification, int64_t foundCreation,
                             int64_t foundModification) {
    return expectedModification != foundModification || creationTimeChanged(expectedCreation, foundCreation);
}

} // namespace ZYN
