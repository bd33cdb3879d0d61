#pragma once

#include <cstdint>

namespace ZYN {

// The one rule for comparing the dates of a local file with the dates the sync engine meant it to have.
// The creation (birth) time cannot be set on this platform: a file that a download wrote keeps the birth
// time of its writing whatever the remote side says. So a creation time that differs never reads as a
// change; only the modification time (and the size, the callers' business) can tell an edit.
// Every comparison of local dates (downloads, observers, change computation) goes through here.
class FileDates {
    public:
        FileDates() = delete;

        // False here: setting a creation time is not possible, so no caller may rely on it.
        static constexpr bool creationTimeCanBeSet = false;

        // Whether a creation time found on disk means a change against the expected one.
        [[nodiscard]] static bool creationTimeChanged(int64_t expected, int64_t found);
        // Whether the dates found on disk mean a change against the expected ones.
        [[nodiscard]] static bool datesChanged(int64_t expectedCreation, int64_t expectedModification, int64_t foundCreation,
                                               int64_t foundModification);
};

} // namespace ZYN
