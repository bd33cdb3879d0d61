#pragma once

#include "fuzzscript.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

// A randomised end-to-end run of the real sync against the emulator: a first tree, then rounds of random operations
// on both sides, one sync and the checks after each round. The first failing round ends the run.
// Used from one thread; each run builds its own sync (see EndToEndSync).
namespace ZYN::test::fuzz {

struct Settings {
        int rounds = 10;
        int ops = 8;
        // How long one sync may take to settle.
        std::chrono::seconds settleBound{30};
        // Syncs run after the first when the trees still differ.
        int furtherRuns = 3;
        // Kinds of operation the generator leaves out, by name: mkfile, mkdir, edit, rename, move, swap, case, form,
        // dir2file, file2dir, save, delete (to look past a fault that ends most seeds early).
        std::set<std::string> without;
        // Progress lines; none when empty.
        std::function<void(const std::string &)> log;
};

// Failure classes, worst first: the first that applies names a failing round.
namespace failure {
inline constexpr const char *lostContent = "lost-content";
inline constexpr const char *notIdle = "not-idle";
inline constexpr const char *unknownCause = "unknown-cause";
inline constexpr const char *diverged = "diverged";
inline constexpr const char *idleRunActed = "idle-run-acted";
inline constexpr const char *harness = "harness";
} // namespace failure

struct Outcome {
        std::string failureClass; // empty when every round passed
        std::string detail;
        int round = -1;
        // The operations applied, up to the failing round (replaying it gives the same run).
        Script script;
        bool failed() const { return !failureClass.empty(); }
};

// Generates the operations from the seed (std::mt19937_64; no clock decides anything).
Outcome runSeed(uint64_t seed, const Settings &settings);
// Applies the script's operations; one that no longer fits its side (a path gone, a name taken) is skipped.
Outcome replay(const Script &script, const Settings &settings);
// A smaller script that still fails with failureClass: whole rounds, then halves, quarters... down to single
// operations are dropped while the failure stays. At most maxTrials replays; last is the outcome of the script returned.
Script shrink(const Script &script, const std::string &failureClass, const Settings &settings, int maxTrials, Outcome &last);

} // namespace ZYN::test::fuzz
