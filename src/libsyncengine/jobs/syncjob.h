#pragma once

#include "abstractjob.h"

#include <chrono>

namespace ZYN {

// A job of the sync engine: an AbstractJob that reports its progress to its caller as a throttled
// percentage (on the job's own thread), names the item it works on and can skip its checks.
class SyncJob : public AbstractJob {
    public:
        using ProgressCallback = std::function<void(int64_t, int)>;

        void setProgress(int64_t newProgress);
        void addProgress(int64_t delta) { setProgress(_progress + delta); }
        virtual int64_t getProgress() { return _progress; }
        void setExpectedFinishProgress(int64_t value);
        void setProgressSizeCallback(const ProgressCallback &callback) { _progressSizeCallback = callback; }

        const SyncPath &affectedFilePath() const { return _affectedFilePath; }
        void setAffectedFilePath(const SyncPath &path) { _affectedFilePath = path; }
        bool bypassCheck() const { return _bypassCheck; }
        void setBypassCheck(bool bypass) { _bypassCheck = bypass; }

        // What the sync job manager limits: one sync upload session at a time, at most three big downloads.
        // The transfer jobs answer for themselves.
        virtual bool isSyncUploadSession() const { return false; }
        virtual bool isBigDownload() const { return false; }

    protected:
        // -2: not set by the derived class; -1: no percentage can be computed.
        int64_t _expectedFinishProgress = -2;

    private:
        ProgressCallback _progressSizeCallback;
        int64_t _progress = -1;
        int64_t _lastProgress = -1;
        std::chrono::steady_clock::time_point _lastProgressTime = std::chrono::steady_clock::now();
        SyncPath _affectedFilePath;
        bool _bypassCheck = false;
};

} // namespace ZYN
