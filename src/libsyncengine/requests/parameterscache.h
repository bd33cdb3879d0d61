#pragma once

#include "libcommon/utility/types.h"
#include "libparms/db/parameters.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace ZYN {

// The settings row of the settings database, held in memory for the whole server. Readers get a
// consistent copy; a change replaces the whole record at once and save() writes it back.
class ParametersCache {
    public:
        // Builds the cache on the first call (isTest: default settings with the extended log on, no database);
        // an empty pointer when the settings row cannot be read, so that the next call tries again.
        static std::shared_ptr<ParametersCache> instance(bool isTest = false);
        // The next instance() builds a new cache from the database.
        static void reset();
        // Cheap enough for every verbose log line; true when there is no cache.
        static bool isExtendedLogEnabled();

        // Throws std::runtime_error("Failed to read parameters") when the row cannot be read.
        explicit ParametersCache(bool isTest);

        // A copy of the held record. It is const so that a setter called on it does not compile:
        // changes go through setParameters or updateParameters.
        const Parameters parameters() const;
        void setParameters(const Parameters &parameters);
        // Applies the change to the held record as one step, safe against a concurrent change.
        void updateParameters(const std::function<void(Parameters &)> &change);

        // Writes the held record to the settings row, and re-applies the log settings when they changed.
        void save(ExitCode *exitCode = nullptr) const;

        void decreaseUploadSessionParallelThreads();
        void setUploadSessionParallelThreads(int count);

    private:
        std::shared_ptr<const Parameters> snapshot() const;
        void publish(std::shared_ptr<const Parameters> parameters);
        ExitCode writeToDb() const;

        mutable std::mutex _mutex; // guards _parameters
        std::shared_ptr<const Parameters> _parameters;
        std::atomic<bool> _extendedLog{false};
        mutable std::mutex _saveMutex; // one save at a time, each writing the latest record

        static std::mutex _instanceMutex;
        static std::shared_ptr<ParametersCache> _instance;
};

} // namespace ZYN
