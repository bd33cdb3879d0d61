/*
 * Records what one run of the sync did and turns it into text. The sync's callbacks feed it:
 * addItem gets every progress report of an item, but only a finished one counts, into a
 * two-by-four table of successes by side and kind and into a conflict counter; it also returns a
 * line for the watch mode. addError appends error records. One mutex guards the table, the counter
 * and the records, so callbacks from the sync's threads and the readers can run at the same time.
 * json copies everything under that lock into one ordered JSON line.
 */
#include "runreport.h"

#include "runnermessages.h"

#include "libsyncengine/worker_base/syncfileitem.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>

#include <algorithm>
#include <sstream>

namespace ZYN {

namespace {

// The order json writes sides and kinds in. _operations is indexed by each enum value cast to
// size_t, so Local/Remote (0, 1) and Create to Delete (0 to 3) must stay within the 2x4 array.
constexpr std::array<RunReport::Side, 2> sides{RunReport::Side::Local, RunReport::Side::Remote};
constexpr std::array<RunReport::Kind, 4> kinds{RunReport::Kind::Create, RunReport::Kind::Edit, RunReport::Kind::Move,
                                               RunReport::Kind::Delete};

// JSON_PRESERVE_KEY_ORDER keeps keys in the order of the set calls, so the output reads result,
// reason, operations, conflicts, errors rather than sorted.
Poco::JSON::Object::Ptr orderedObject() {
    return new Poco::JSON::Object(Poco::JSON_PRESERVE_KEY_ORDER);
}

std::string resultName(RunReport::Result result) {
    switch (result) {
        case RunReport::Result::Idle:
            return "idle";
        case RunReport::Result::Timeout:
            return "timeout";
        case RunReport::Result::Failed:
            return "failed";
    }
    // Reached only for a value outside the enum's cases.
    return "failed";
}

// What happened on the two sides, for a person.
const char *conflictWords(ConflictType conflict) {
    switch (conflict) {
        case ConflictType::None:
            return "";
        case ConflictType::EditDelete:
            return "one side edited the item while the other deleted it";
        case ConflictType::MoveDelete:
            return "one side moved the item while the other deleted it";
        case ConflictType::MoveParentDelete:
            return "one side moved the item into a folder that the other deleted";
        case ConflictType::CreateParentDelete:
            return "one side created the item in a folder that the other deleted";
        case ConflictType::MoveMoveSource:
            return "both sides moved the item, to different places";
        case ConflictType::MoveMoveDest:
            return "both sides moved an item to this same place";
        case ConflictType::MoveCreate:
            return "one side moved an item to where the other created one";
        case ConflictType::CreateCreate:
            return "both sides created an item of this name";
        case ConflictType::EditEdit:
            return "both sides edited the file";
        case ConflictType::MoveMoveCycle:
            return "the moves of the two sides would put a folder inside itself";
    }
    // Reached only for a value outside the listed cases.
    return "the two sides changed the item in ways that do not fit together";
}

// level, code, cause and text are always written; worker, function, path, destination and conflict
// appear only when set, so a reader must treat them as optional.
Poco::JSON::Object::Ptr errorJson(const Error &error) {
    auto object = orderedObject();
    object->set("level", toString(error.level()));
    object->set("code", toString(error.exitCode()));
    object->set("cause", toString(error.exitCause()));
    object->set("text", RunnerMessages::describe(error));
    if (!error.workerName().empty()) object->set("worker", error.workerName());
    if (!error.functionName().empty()) object->set("function", error.functionName());
    if (!error.path().empty()) object->set("path", error.path().string());
    if (!error.destinationPath().empty()) object->set("destination", error.destinationPath().string());
    if (error.conflictType() != ConflictType::None) object->set("conflict", toString(error.conflictType()));
    return object;
}

} // namespace

const char *RunReport::name(Side side) {
    switch (side) {
        case Side::Local:
            return "local";
        case Side::Remote:
            return "remote";
    }
    return "?";
}

const char *RunReport::name(Kind kind) {
    switch (kind) {
        case Kind::Create:
            return "create";
        case Kind::Edit:
            return "edit";
        case Kind::Move:
            return "move";
        case Kind::Delete:
            return "delete";
    }
    return "?";
}

// Both parts are needed: direction Up with instruction Put gives (Remote, Create), while direction
// Unknown or instruction None or Ignore gives nothing.
std::optional<std::pair<RunReport::Side, RunReport::Kind>> RunReport::classify(const SyncFileItem &item) {
    // A download changes the local side, an upload the remote one.
    std::optional<Side> side;
    switch (item.direction()) {
        case SyncDirection::Down:
            side = Side::Local;
            break;
        case SyncDirection::Up:
            side = Side::Remote;
            break;
        case SyncDirection::Unknown:
            break;
    }
    std::optional<Kind> kind;
    switch (item.instruction()) {
        case SyncFileInstruction::Get:
        case SyncFileInstruction::Put:
            kind = Kind::Create;
            break;
        case SyncFileInstruction::Update:
        // A metadata-only change counts as an edit, like a content update.
        case SyncFileInstruction::UpdateMetadata:
            kind = Kind::Edit;
            break;
        case SyncFileInstruction::Move:
            kind = Kind::Move;
            break;
        case SyncFileInstruction::Remove:
            kind = Kind::Delete;
            break;
        case SyncFileInstruction::None:
        case SyncFileInstruction::Ignore:
            break;
    }
    if (!side || !kind) return std::nullopt;
    return std::make_pair(*side, *kind);
}

std::optional<std::string> RunReport::addItem(const SyncFileItem &item) {
    // Progress reports come for the same item again and again; only the last one completes it.
    if (item.progress() < 100 || item.status() == SyncFileStatus::Syncing) return std::nullopt;
    // classify reads only the item, so it runs before the lock is taken.
    const auto what = classify(item);
    {
        const std::scoped_lock lock(_mutex);
        // Only successful items enter the table; a finished item with another status still returns
        // a line and may still count a conflict.
        if (what && item.status() == SyncFileStatus::Success)
            ++_operations[static_cast<size_t>(what->first)][static_cast<size_t>(what->second)];
        // A conflict counts whatever the status and even when classify gave nothing.
        if (item.conflict() != ConflictType::None) ++_conflicts;
    }
    std::ostringstream line;
    // For example "remote create docs/a.txt"; an item classify could not place shows "- -" for
    // side and kind.
    line << (what ? name(what->first) : "-") << ' ' << (what ? name(what->second) : "-") << ' ' << item.path().string();
    if (item.newPath()) line << " -> " << item.newPath()->string();
    if (item.conflict() == ConflictType::None) {
        line << ' ' << toString(item.status());
    } else if (item.status() == SyncFileStatus::Conflict) {
        // Settled by keeping both versions: the item above is the one that got a new name or came back.
        line << ": a conflict, " << conflictWords(item.conflict()) << "; both versions are kept";
    } else {
        // The item had a conflict but ended with some other status, so that status comes first and
        // the conflict follows.
        line << ' ' << toString(item.status()) << ", after a conflict: " << conflictWords(item.conflict());
    }
    return line.str();
}

void RunReport::addError(const Error &error) {
    const std::scoped_lock lock(_mutex);
    _errors.push_back(error);
}

std::vector<Error> RunReport::errors() const {
    const std::scoped_lock lock(_mutex);
    return _errors;
}

size_t RunReport::errorCount() const {
    const std::scoped_lock lock(_mutex);
    return _errors.size();
}

// Only NetworkError records with no path count, which leaves out failures tied to one item.
size_t RunReport::serviceFailureCount() const {
    const std::scoped_lock lock(_mutex);
    return static_cast<size_t>(std::count_if(_errors.begin(), _errors.end(), [](const Error &error) {
        return error.exitCode() == ExitCode::NetworkError && error.path().empty();
    }));
}

// Sums all eight side-by-kind cells, so both sides and every kind count.
int64_t RunReport::successCount() const {
    const std::scoped_lock lock(_mutex);
    int64_t total = 0;
    for (const auto &side : _operations) {
        for (const int64_t count : side) total += count;
    }
    return total;
}

int64_t RunReport::operationCount(Side side, Kind kind) const {
    const std::scoped_lock lock(_mutex);
    return _operations[static_cast<size_t>(side)][static_cast<size_t>(kind)];
}

// Only a RemoteSyncDirNotFound cause has words here, and the first such record returns; other
// errors give nothing.
std::optional<std::string> RunReport::stopMessage() const {
    const std::scoped_lock lock(_mutex);
    for (const Error &error : _errors) {
        if (error.exitCause() == ExitCause::RemoteSyncDirNotFound) return "the remote folder of this sync no longer exists";
    }
    return std::nullopt;
}

int64_t RunReport::conflictCount() const {
    const std::scoped_lock lock(_mutex);
    return _conflicts;
}

std::string RunReport::json(Result result, const std::string &reason) const {
    auto root = orderedObject();
    root->set("result", resultName(result));
    if (!reason.empty()) root->set("reason", reason);
    auto operations = orderedObject();
    Poco::JSON::Array::Ptr errors = new Poco::JSON::Array;
    {
        const std::scoped_lock lock(_mutex);
        for (const Side side : sides) {
            auto counts = orderedObject();
            for (const Kind kind : kinds)
                counts->set(name(kind), _operations[static_cast<size_t>(side)][static_cast<size_t>(kind)]);
            operations->set(name(side), counts);
        }
        root->set("operations", operations);
        root->set("conflicts", _conflicts);
        for (const Error &error : _errors) errors->add(errorJson(error));
    }
    // The array was filled under the lock; attaching it to root needs no lock.
    root->set("errors", errors);
    std::ostringstream out;
    // condense writes without whitespace or line breaks, which keeps the report on one line.
    Poco::JSON::Stringifier::condense(root, out);
    return out.str();
}

} // namespace ZYN
