// PermissionsHolder: full access to an item for a scope, shared by the holders of one path.
#include "libcommonserver/io/permissionsholder.h"
#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"

#include <map>
#include <mutex>

namespace ZYN {

namespace {

// The rights that the first holder of a path found, and how many holders of it are alive.
struct HeldRights {
        bool read = false;
        bool write = false;
        bool exec = false;
        bool locked = false;
        uint64_t count = 0;
};

std::mutex tableMutex; // guards heldRightsTable()
std::map<SyncPath, HeldRights> &heldRightsTable() {
    static std::map<SyncPath, HeldRights> table;
    return table;
}

const char *boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

PermissionsHolder::PermissionsHolder(const SyncPath &path, log4cplus::Logger logger) : _path(path), _logger(std::move(logger)) {
    bool read = false;
    bool write = false;
    bool exec = false;
    IoError ioError = IoHelper::_getRights(_path, read, write, exec);
    if (ioError != IoError::Success) {
        LOG_ERROR(_logger, "Failed to get rights - " << formatIoError(_path, ioError));
        return;
    }
    bool locked = false;
    ioError = IoHelper::checkIfFileIsLocked(_path, locked);
    if (ioError != IoError::Success) {
        LOG_ERROR(_logger, "Failed to check if file is locked - " << formatIoError(_path, ioError));
        return;
    }

    const std::scoped_lock lock(tableMutex);
    auto &table = heldRightsTable();
    auto it = table.find(_path);
    if (it == table.end() && read && write && exec && !locked) return; // nothing to give

    ioError = IoHelper::setFullAccess(_path);
    if (ioError != IoError::Success) {
        LOG_ERROR(_logger, "Failed to set full access rights - " << formatIoError(_path, ioError));
    }
    if (it == table.end()) it = table.emplace(_path, HeldRights{read, write, exec, locked, 0}).first;
    ++it->second.count;
    _counted = true;
    LOG_DEBUG(_logger, "PermissionsHolder set full access rights: " << formatSyncPath(_path) << " / count:" << it->second.count);
}

PermissionsHolder::~PermissionsHolder() {
    // Only a holder that counted itself in may count itself out.
    if (!_counted) return;
    const std::scoped_lock lock(tableMutex);
    auto &table = heldRightsTable();
    const auto it = table.find(_path);
    if (it == table.end()) return;

    const HeldRights held = it->second;
    const uint64_t count = --it->second.count;
    LOG_DEBUG(_logger, "PermissionsHolder value: " << formatSyncPath(_path) << " / count:" << count);
    if (count > 0) return;

    LOG_DEBUG(_logger, "PermissionsHolder initial rights: " << formatSyncPath(_path) << " / read:" << boolText(held.read)
                                                            << " / write:" << boolText(held.write) << " / exec:"
                                                            << boolText(held.exec) << " / locked:" << boolText(held.locked));
    table.erase(it);
    // The last holder puts back what the first one found.
    IoError ioError = IoError::Success;
    if (!IoHelper::setRights(_path, held.read, held.write, held.exec, ioError) ||
        (ioError != IoError::Success && ioError != IoError::NoSuchFileOrDirectory)) {
        LOG_ERROR(_logger, "Failed to restore rights - " << formatIoError(_path, ioError));
    }
}

} // namespace ZYN
