#include "runreport.h"

#include "runnermessages.h"

#include "libsyncengine/worker_base/syncfileitem.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace ZYN {

namespace {

constexpr std::array<RunReport::Side, 2> sides{RunReport::Side::Local, RunReport::Side::Remote};
constexpr std::array<RunReport::Kind, 4> kinds{RunReport::Kind::Create, RunReport::Kind::Edit, RunReport::Kind::Move,
                                               RunReport::Kind::Delete};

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
    return "failed";
}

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
    const auto what = classify(item);
    {
        const std::scoped_lock lock(_mutex);
        if (what && item.status() == SyncFileStatus::Success)
            ++_operations[static_cast<size_t>(what->first)][static_cast<size_t>(what->second)];
        if (item.conflict() != ConflictType::None) ++_conflicts;
    }
    std::ostringstream line;
    line << (what ? name(what->first) : "-") << ' ' << (what ? name(what->second) : "-") << ' ' << item.path().string();
    if (item.newPath()) line << " -> " << item.newPath()->string();
    line << ' ' << toString(item.status());
    if (item.conflict() != ConflictType::None) line << " conflict " << toString(item.conflict());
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

int64_t RunReport::operationCount(Side side, Kind kind) const {
    const std::scoped_lock lock(_mutex);
    return _operations[static_cast<size_t>(side)][static_cast<size_t>(kind)];
}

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
    root->set("errors", errors);
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(root, out);
    return out.str();
}

} // namespace ZYN
