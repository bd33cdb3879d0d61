/*
 * Declares one class per kind of performance trace. Each class is only a constructor that fills a
 * PTraceDescriptor with its kind, parent kind, name, description and sample rate, and hands it
 * with the sync database id to one of three bases. Classes in basic derive from AbstractPTrace,
 * those in scoped from AbstractScopedPTrace with an extra status, and those in counterScoped from
 * AbstractCounterScopedPTrace with counterScopedLimit. The parent kinds form a tree: Sync sits
 * above the UpdateDetection, Reconciliation and Propagation stages, which in turn sit above most
 * scoped and counter-scoped steps. Descriptors are built positionally, so the brace order must
 * follow the field order of PTraceDescriptor.
 */
#pragma once

#include "libcommon/log/sentry/abstractptrace.h"

namespace ZYN::sentry::pTraces {

// Does nothing: stands where a caller needs a trace object but measures nothing.
class None : public AbstractPTrace {
    public:
        // Passes a default descriptor: kind and parent None, empty name and description, and
        // sample rate 1.0. A syncDbId of -1 is used when none is given.
        explicit None(int syncDbId = -1) : AbstractPTrace(PTraceDescriptor{}, syncDbId) {}
        // The three overrides are empty, so start, stop and restart have no effect in any order.
        void start() override {}
        void stop(PTraceStatus = PTraceStatus::Ok) override {}
        void restart() override {}
};

// This count is handed to every counter-scoped trace below. Their descriptions and display names
// say 1000 items or files, so those texts must change along with this value.
inline constexpr int counterScopedLimit = 1000;

namespace basic {

// A root trace with parent None. It is the only trace here that takes no sync database id.
class AppStart : public AbstractPTrace {
    public:
        AppStart() :
            AbstractPTrace(PTraceDescriptor{PTraceName::AppStart, PTraceName::None, "AppStart", "Start the application", 1.0}) {}
};

// Root of the synchronisation tree: every class in basic except AppStart names Sync as its parent.
// Its display name is "Synchronisation", not the enumerator's name.
class Sync : public AbstractPTrace {
    public:
        explicit Sync(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::Sync, PTraceName::None, "Synchronisation",
                                            "Synchronisation initialization", 1.0},
                           syncDbId) {}
};

// Parent of UpdateUnsyncedList, InferChangesFromDb and the two Explore snapshot traces in scoped.
class UpdateDetection1 : public AbstractPTrace {
    public:
        explicit UpdateDetection1(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::UpdateDetection1, PTraceName::Sync, "UpdateDetection1",
                                            "Compute FS operations", 1.0},
                           syncDbId) {}
};

// Parent of the eight Step traces in scoped, from Step1MoveDirectory to Step8CompleteUpdateTree.
class UpdateDetection2 : public AbstractPTrace {
    public:
        explicit UpdateDetection2(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::UpdateDetection2, PTraceName::Sync, "UpdateDetection2",
                                            "UpdateTree generation", 1.0},
                           syncDbId) {}
};

// Parent of CheckLocalTree and CheckRemoteTree.
class Reconciliation1 : public AbstractPTrace {
    public:
        explicit Reconciliation1(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::Reconciliation1, PTraceName::Sync, "Reconciliation1",
                                            "Platform inconsistency check", 1.0},
                           syncDbId) {}
};

// No class here names Reconciliation2 or Reconciliation3 as its parent.
class Reconciliation2 : public AbstractPTrace {
    public:
        explicit Reconciliation2(int syncDbId) :
            AbstractPTrace(
                    PTraceDescriptor{PTraceName::Reconciliation2, PTraceName::Sync, "Reconciliation2", "Find conflicts", 1.0},
                    syncDbId) {}
};

class Reconciliation3 : public AbstractPTrace {
    public:
        explicit Reconciliation3(int syncDbId) :
            AbstractPTrace(
                    PTraceDescriptor{PTraceName::Reconciliation3, PTraceName::Sync, "Reconciliation3", "Resolve conflicts", 1.0},
                    syncDbId) {}
};

// Parent of the counter-scoped GenerateItemOperations.
class Reconciliation4 : public AbstractPTrace {
    public:
        explicit Reconciliation4(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::Reconciliation4, PTraceName::Sync, "Reconciliation4",
                                            "Operation Generator", 1.0},
                           syncDbId) {}
};

// No class here names Propagation1 as its parent.
class Propagation1 : public AbstractPTrace {
    public:
        explicit Propagation1(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::Propagation1, PTraceName::Sync, "Propagation1", "Operation Sorter", 1.0},
                           syncDbId) {}
};

// Parent of InitProgress, JobGeneration and waitForAllJobsToFinish.
class Propagation2 : public AbstractPTrace {
    public:
        explicit Propagation2(int syncDbId) :
            AbstractPTrace(PTraceDescriptor{PTraceName::Propagation2, PTraceName::Sync, "Propagation2", "Executor", 1.0},
                           syncDbId) {}
};

} // namespace basic

namespace scoped {

// A root trace outside the Sync tree. Like most scoped traces, it hands PTraceStatus::Aborted
// (value 10) to its base.
class ResetStatus : public AbstractScopedPTrace {
    public:
        explicit ResetStatus(int syncDbId) :
            AbstractScopedPTrace(
                    PTraceDescriptor{PTraceName::ResetStatus, PTraceName::None, "ResetStatus", "Reseting vfs status", 1.0},
                    PTraceStatus::Aborted, syncDbId) {}
};

// Hands PTraceStatus::Ok to its base, as do the eight Step traces and the two ChangeDetected
// traces. Every other scoped trace hands Aborted.
class UpdateUnsyncedList : public AbstractScopedPTrace {
    public:
        explicit UpdateUnsyncedList(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::UpdateUnsyncedList, PTraceName::UpdateDetection1,
                                                  "UpdateUnsyncedList", "Update unsynced list.", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

class InferChangesFromDb : public AbstractScopedPTrace {
    public:
        explicit InferChangesFromDb(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::InferChangesFromDb, PTraceName::UpdateDetection1,
                                                  "InferChangesFromDb", "Infer changes from DB", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// Shares its parent UpdateDetection1 and status Aborted with ExploreRemoteSnapshot. Only the kind,
// name and description differ.
class ExploreLocalSnapshot : public AbstractScopedPTrace {
    public:
        explicit ExploreLocalSnapshot(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::ExploreLocalSnapshot, PTraceName::UpdateDetection1,
                                                  "ExploreLocalSnapshot", "Explore local snapshot", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

class ExploreRemoteSnapshot : public AbstractScopedPTrace {
    public:
        explicit ExploreRemoteSnapshot(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::ExploreRemoteSnapshot, PTraceName::UpdateDetection1,
                                                  "ExploreRemoteSnapshot", "Explore remote snapshot", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// The eight Step classes differ only in kind, name and description. Each has parent
// UpdateDetection2 and status Ok.
class Step1MoveDirectory : public AbstractScopedPTrace {
    public:
        explicit Step1MoveDirectory(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::Step1MoveDirectory, PTraceName::UpdateDetection2,
                                                  "Step1MoveDirectory", "Move directory", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

class Step2MoveFile : public AbstractScopedPTrace {
    public:
        explicit Step2MoveFile(int syncDbId) :
            AbstractScopedPTrace(
                    PTraceDescriptor{PTraceName::Step2MoveFile, PTraceName::UpdateDetection2, "Step2MoveFile", "Move File", 1.0},
                    PTraceStatus::Ok, syncDbId) {}
};

class Step3DeleteDirectory : public AbstractScopedPTrace {
    public:
        explicit Step3DeleteDirectory(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::Step3DeleteDirectory, PTraceName::UpdateDetection2,
                                                  "Step3DeleteDirectory", "Delete directory", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

class Step4DeleteFile : public AbstractScopedPTrace {
    public:
        explicit Step4DeleteFile(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::Step4DeleteFile, PTraceName::UpdateDetection2, "Step4DeleteFile",
                                                  "Delete file", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

class Step5CreateDirectory : public AbstractScopedPTrace {
    public:
        explicit Step5CreateDirectory(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::Step5CreateDirectory, PTraceName::UpdateDetection2,
                                                  "Step5CreateDirectory", "Create directory", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

class Step6CreateFile : public AbstractScopedPTrace {
    public:
        explicit Step6CreateFile(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::Step6CreateFile, PTraceName::UpdateDetection2, "Step6CreateFile",
                                                  "Create file", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

class Step7EditFile : public AbstractScopedPTrace {
    public:
        explicit Step7EditFile(int syncDbId) :
            AbstractScopedPTrace(
                    PTraceDescriptor{PTraceName::Step7EditFile, PTraceName::UpdateDetection2, "Step7EditFile", "Edit file", 1.0},
                    PTraceStatus::Ok, syncDbId) {}
};

class Step8CompleteUpdateTree : public AbstractScopedPTrace {
    public:
        explicit Step8CompleteUpdateTree(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::Step8CompleteUpdateTree, PTraceName::UpdateDetection2,
                                                  "Step8CompleteUpdateTree", "Complete update tree", 1.0},
                                 PTraceStatus::Ok, syncDbId) {}
};

// CheckLocalTree and CheckRemoteTree differ only in kind, name and description. Both sit under
// Reconciliation1 with status Aborted.
class CheckLocalTree : public AbstractScopedPTrace {
    public:
        explicit CheckLocalTree(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::CheckLocalTree, PTraceName::Reconciliation1, "CheckLocalTree",
                                                  "Check local update tree integrity", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

class CheckRemoteTree : public AbstractScopedPTrace {
    public:
        explicit CheckRemoteTree(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::CheckRemoteTree, PTraceName::Reconciliation1, "CheckRemoteTree",
                                                  "Check remote update tree integrity", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// All three traces under Propagation2 hand Aborted to their base.
class InitProgress : public AbstractScopedPTrace {
    public:
        explicit InitProgress(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::InitProgress, PTraceName::Propagation2, "InitProgress",
                                                  "Init the progress manager", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

class JobGeneration : public AbstractScopedPTrace {
    public:
        explicit JobGeneration(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::JobGeneration, PTraceName::Propagation2, "JobGeneration",
                                                  "Generate the list of jobs", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

class waitForAllJobsToFinish : public AbstractScopedPTrace {
    public:
        explicit waitForAllJobsToFinish(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::waitForAllJobsToFinish, PTraceName::Propagation2,
                                                  "waitForAllJobsToFinish", "Wait for all jobs to finish", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// A root trace whose display name uses an underscore ("LFSO_GenerateInitialSnapshot"). Its
// description is the same as that of RFSOGenerateInitialSnapshot, so only the name tells the two
// apart.
class LFSOGenerateInitialSnapshot : public AbstractScopedPTrace {
    public:
        explicit LFSOGenerateInitialSnapshot(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::LFSOGenerateInitialSnapshot, PTraceName::None,
                                                  "LFSO_GenerateInitialSnapshot", "Generate snapshot", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// Sample rate 0.01, against 0.1 for RFSOChangeDetected and 1.0 for every other trace here. Its
// description matches that of RFSOChangeDetected word for word.
class LFSOChangeDetected : public AbstractScopedPTrace {
    public:
        explicit LFSOChangeDetected(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::LFSOChangeDetected, PTraceName::None, "LFSO_ChangeDetected",
                                                  "Handle one detected changes", 0.01},
                                 PTraceStatus::Ok, syncDbId) {}
};

// Becomes the parent of RFSOBackRequest and RFSOExploreItem when their flag is false.
class RFSOGenerateInitialSnapshot : public AbstractScopedPTrace {
    public:
        explicit RFSOGenerateInitialSnapshot(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::RFSOGenerateInitialSnapshot, PTraceName::None,
                                                  "RFSO_GenerateInitialSnapshot", "Generate snapshot", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// The flag picks only the parent: true puts the request under RFSOChangeDetected, false under
// RFSOGenerateInitialSnapshot. Kind, name, description, rate 1.0 and status Aborted are the same
// either way.
class RFSOBackRequest : public AbstractScopedPTrace {
    public:
        RFSOBackRequest(bool flag, int syncDbId) :
            AbstractScopedPTrace(flag ? PTraceDescriptor{PTraceName::RFSOBackRequest, PTraceName::RFSOChangeDetected,
                                                         "RFSO_BackRequest", "Request the list of all items to the backend", 1.0}
                                      : PTraceDescriptor{PTraceName::RFSOBackRequest, PTraceName::RFSOGenerateInitialSnapshot,
                                                         "RFSO_BackRequest", "Request the list of all items to the backend", 1.0},
                                 PTraceStatus::Aborted, syncDbId) {}
};

// Sample rate 0.1. The children that take it as parent through their flag, RFSOBackRequest and
// RFSOExploreItem, keep a rate of 1.0 of their own.
class RFSOChangeDetected : public AbstractScopedPTrace {
    public:
        explicit RFSOChangeDetected(int syncDbId) :
            AbstractScopedPTrace(PTraceDescriptor{PTraceName::RFSOChangeDetected, PTraceName::None, "RFSO_ChangeDetected",
                                                  "Handle one detected changes", 0.1},
                                 PTraceStatus::Ok, syncDbId) {}
};

} // namespace scoped

namespace counterScoped {

// Parent is Reconciliation4. The base receives counterScopedLimit (1000), the count named in the
// description.
class GenerateItemOperations : public AbstractCounterScopedPTrace {
    public:
        explicit GenerateItemOperations(int syncDbId) :
            AbstractCounterScopedPTrace(PTraceDescriptor{PTraceName::GenerateItemOperations, PTraceName::Reconciliation4,
                                                         "GenerateItemOperations",
                                                         "Generate the list of operations for 1000 items", 1.0},
                                        counterScopedLimit, syncDbId) {}
};

class LFSOExploreItem : public AbstractCounterScopedPTrace {
    public:
        // As in RFSOBackRequest, the flag picks only the parent: true gives LFSOChangeDetected,
        // false gives LFSOGenerateInitialSnapshot. The "(x1000)" in the display name mirrors
        // counterScopedLimit.
        LFSOExploreItem(bool flag, int syncDbId) :
            AbstractCounterScopedPTrace(flag ? PTraceDescriptor{PTraceName::LFSOExploreItem, PTraceName::LFSOChangeDetected,
                                                                "LFSO_ExploreItem(x1000)", "Discover 1000 local files", 1.0}
                                             : PTraceDescriptor{PTraceName::LFSOExploreItem,
                                                                PTraceName::LFSOGenerateInitialSnapshot,
                                                                "LFSO_ExploreItem(x1000)", "Discover 1000 local files", 1.0},
                                        counterScopedLimit, syncDbId) {}
};

class RFSOExploreItem : public AbstractCounterScopedPTrace {
    public:
        // Remote counterpart of LFSOExploreItem: true gives parent RFSOChangeDetected, false gives
        // RFSOGenerateInitialSnapshot. The name and description are the same on both branches.
        RFSOExploreItem(bool flag, int syncDbId) :
            AbstractCounterScopedPTrace(flag ? PTraceDescriptor{PTraceName::RFSOExploreItem, PTraceName::RFSOChangeDetected,
                                                                "RFSO_ExploreItem(x1000)", "Discover 1000 remote files", 1.0}
                                             : PTraceDescriptor{PTraceName::RFSOExploreItem,
                                                                PTraceName::RFSOGenerateInitialSnapshot,
                                                                "RFSO_ExploreItem(x1000)", "Discover 1000 remote files", 1.0},
                                        counterScopedLimit, syncDbId) {}
};

} // namespace counterScoped

} // namespace ZYN::sentry::pTraces
