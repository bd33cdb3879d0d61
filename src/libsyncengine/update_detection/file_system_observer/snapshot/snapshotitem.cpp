/*
 * Implements the item's fields, its copies and its change stamp. Every setter ends in stamp(),
 * which takes the next revision from the item's handler, or writes 0 without one. The normalized
 * name and the handler live in a Rare block that rare() creates on first need and shrinkRare()
 * frees once both are empty. Copies take their values through copyValues and never take the
 * source's handler.
 */
#include "snapshotitem.h"

#include "libcommon/utility/formatting.h"
#include "libcommonserver/log/log.h"
#include "libcommonserver/utility/utility.h"

#include <algorithm>

namespace ZYN {

SnapshotItem::SnapshotItem(const NodeId &id) : _id(id) {}

SnapshotItem::SnapshotItem(const NodeId &id, const NodeId &parentId, const SyncName &name, SyncTime createdAt,
                           SyncTime lastModified, NodeType type, int64_t size, bool isLink, bool canWrite, bool canShare) :
    _id(id),
    _parentId(parentId),
    _createdAt(createdAt),
    _lastModified(lastModified),
    _size(size),
    _type(type),
    _isLink(isLink),
    _canWrite(canWrite),
    _canShare(canShare) {
    // Goes through setName so the normalized form is set; no handler is set yet, so its stamp
    // leaves the version at 0.
    setName(name);
}

SnapshotItem::SnapshotItem(const SnapshotItem &other) {
    copyExceptChildren(other);
}

SnapshotItem &SnapshotItem::operator=(const SnapshotItem &other) {
    copyValues(other);
    // Unlike the copy constructor, the source's stamp is taken as is, even 0, and this item keeps
    // its own handler.
    _lastChangedSnapshotVersion = other._lastChangedSnapshotVersion;
    return *this;
}

void SnapshotItem::setName(const SyncName &name) {
    _name = name;
    setNormalizedName(normalize(name));
    stamp();
}

const std::shared_ptr<SnapshotRevisionHandler> &SnapshotItem::revisionHandler() const {
    // An empty pointer with static lifetime, so a reference can be returned when there is no Rare
    // block.
    static const std::shared_ptr<SnapshotRevisionHandler> none;
    return _rare ? _rare->revisionHandler : none;
}

SnapshotItem::Rare &SnapshotItem::rare() {
    if (!_rare) _rare = std::make_unique<Rare>();
    return *_rare;
}

void SnapshotItem::shrinkRare() {
    // Freed only when both fields are empty; a handler alone keeps the block.
    if (_rare && !_rare->normalizedName && !_rare->revisionHandler) _rare.reset();
}

void SnapshotItem::setNormalizedName(SyncName normalized) {
    // A name that is its own normal form, such as "abc", stores no second copy: normalizedName()
    // then returns _name.
    if (normalized == _name) {
        if (_rare) _rare->normalizedName.reset();
        shrinkRare();
        return;
    }
    rare().normalizedName = std::make_unique<SyncName>(std::move(normalized));
}

SyncName SnapshotItem::normalize(const SyncName &name) {
    // ASCII is its own normal form, and most names are ASCII: skip the Unicode tables for them.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return name;
    SyncName normalized;
    // On failure the name stands as its own form, so lookups still find the item by its raw name.
    if (!Utility::normalizedSyncName(name, normalized)) {
        LOG_WARN(Log::mainLogger(), "Failed to normalize: " << formatSyncName(name));
        return name;
    }
    return normalized;
}

void SnapshotItem::setRevisionHandler(const std::shared_ptr<SnapshotRevisionHandler> &handler) {
    if (handler) {
        rare().revisionHandler = handler;
    } else if (_rare) {
        _rare->revisionHandler.reset();
        shrinkRare();
    }
    stamp();
}

void SnapshotItem::setLastChangedSnapshotVersion(uint64_t version) {
    // An equal version is refused too: current 5 and new 5 leave 5 with a warning.
    if (version <= _lastChangedSnapshotVersion) {
        LOG_WARN(Log::mainLogger(), "SnapshotItem::setLastChangedSnapshotVersion: Trying to set a lower version than the current "
                                    "one. Current version: "
                                            << _lastChangedSnapshotVersion << ", new version: " << version << " on " << _id);
        return;
    }
    _lastChangedSnapshotVersion = version;
}

void SnapshotItem::copyExceptChildren(const SnapshotItem &other) {
    copyValues(other);
    // A source stamped 0 gets a fresh revision from this item's handler; a freshly
    // copy-constructed item has none, so it stays 0.
    if (other._lastChangedSnapshotVersion != 0) {
        _lastChangedSnapshotVersion = other._lastChangedSnapshotVersion;
    } else {
        const auto &handler = revisionHandler();
        _lastChangedSnapshotVersion = handler ? handler->nextRevision() : 0;
    }
}

void SnapshotItem::copyValues(const SnapshotItem &other) {
    // Only the strings and the normalized name are guarded against self-copy; the scalars below
    // copy onto themselves harmlessly.
    if (this != &other) {
        _id = other._id;
        _parentId = other._parentId;
        _name = other._name;
        const bool normalizedDiffers = other._rare && other._rare->normalizedName;
        // _name must be assigned first: passing the same name makes setNormalizedName drop any
        // stale normalized copy of this item.
        setNormalizedName(normalizedDiffers ? *other._rare->normalizedName : other._name);
        _contentChecksum = other._contentChecksum;
    }
    _createdAt = other._createdAt;
    _lastModified = other._lastModified;
    _type = other._type;
    _size = other._size;
    _isLink = other._isLink;
    _canWrite = other._canWrite;
    _canShare = other._canShare;
}

void SnapshotItem::stamp() {
    const auto &handler = revisionHandler();
    _lastChangedSnapshotVersion = handler ? handler->nextRevision() : 0;
}

} // namespace ZYN
