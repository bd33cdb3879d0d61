/*
 * Describes one performance trace for the crash library: its enumerated kind, the kind of trace it
 * nests under, a display name, a description and a sample rate. Each trace class fills in one
 * descriptor and passes it to its base.
 */
#pragma once

#include <cstdint>
#include <string>

namespace ZYN::sentry {

// Kind of a performance trace; 10 is unused.
enum class PTraceName : int32_t {
    // Values after AppStart are implicit, so an enumerator added in the middle renumbers every
    // later one. Step1MoveDirectory restarts at 11, which makes Step8CompleteUpdateTree 18 and
    // RFSOChangeDetected 37.
    None = 0,
    AppStart = 1,
    ResetStatus,
    Sync,
    UpdateDetection1,
    UpdateUnsyncedList,
    InferChangesFromDb,
    ExploreLocalSnapshot,
    ExploreRemoteSnapshot,
    UpdateDetection2,
    Step1MoveDirectory = 11,
    Step2MoveFile,
    Step3DeleteDirectory,
    Step4DeleteFile,
    Step5CreateDirectory,
    Step6CreateFile,
    Step7EditFile,
    Step8CompleteUpdateTree,
    Reconciliation1,
    CheckLocalTree,
    CheckRemoteTree,
    Reconciliation2,
    Reconciliation3,
    Reconciliation4,
    GenerateItemOperations,
    Propagation1,
    Propagation2,
    InitProgress,
    JobGeneration,
    waitForAllJobsToFinish,
    LFSOGenerateInitialSnapshot,
    LFSOExploreItem,
    LFSOChangeDetected,
    RFSOGenerateInitialSnapshot,
    RFSOBackRequest,
    RFSOExploreItem,
    RFSOChangeDetected
};

// Numbered as the crash library's span statuses.
enum class PTraceStatus : int32_t { Ok = 0, Cancelled = 1, Aborted = 10 };

struct PTraceDescriptor {
        PTraceName pTraceName = PTraceName::None;
        PTraceName parentPTraceName = PTraceName::None;
        std::string name;
        std::string description;
        double sampleRate = 1.0;
};

} // namespace ZYN::sentry
