/*
 * Implements walkFolder over IoHelper's recursive directory iterator. Through the WalkStep it
 * sets, the visit callback decides after each entry whether to go on, skip that entry's content or
 * end the walk.
 */
#include "libsyncengine/syncpal/folderwalk.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"
#include "libcommonserver/log/log.h"

#include <exception>
#include <filesystem>

namespace ZYN {

ExitInfo walkFolder(const SyncPath &folder, const std::function<ExitInfo(const DirectoryEntry &entry, WalkStep &step)> &visit) {
    IoHelper::DirectoryIterator dir;
    if (!IoHelper::recursiveDirectoryIterator(folder, dir)) {
        LOGW_WARN(Log::mainLogger(), "Error in IoHelper::recursiveDirectoryIterator: " << formatSyncPath(folder));
        return ExitInfo(ExitCode::SystemError);
    }
    DirectoryEntry entry;
    bool endOfDirectory = false;
    IoError ioError = IoError::Success;
    bool errorCaught = false;
    try {
        // The loop ends when next() fails or reports the end; ioError and endOfDirectory tell the
        // two apart at the end.
        while (dir.next(entry, endOfDirectory, ioError) && !endOfDirectory) {
            // Reset for each entry, so a visit that sets nothing goes on to the next entry.
            WalkStep step = WalkStep::Next;
            if (const ExitInfo visited = visit(entry, step); !visited) return visited;
            if (step == WalkStep::Stop) return ExitInfo(ExitCode::Ok);
            // Only the pending descent into the current entry is cancelled; the other entries at
            // the same level are still visited.
            if (step == WalkStep::SkipContent) dir.disableRecursionPending();
        }
    } catch (const std::filesystem::filesystem_error &e) {
        LOG_WARN(Log::mainLogger(), "Error caught during a folder walk: code=" << e.code().value() << " error=" << e.what());
        errorCaught = true;
    } catch (const std::exception &e) {
        LOG_WARN(Log::mainLogger(), "Error caught during a folder walk: " << e.what());
        errorCaught = true;
    }
    // Turns the way the loop ended into the walk's result, SystemError after an interruption or a
    // caught exception.
    return IoHelper::checkDirectoryIteratorInterruption(endOfDirectory, ioError, entry, errorCaught);
}

} // namespace ZYN
