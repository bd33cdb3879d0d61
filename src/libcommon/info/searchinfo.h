/*
 * Value object for one search hit on a drive. It holds identity, location, timing and size data,
 * with a plain getter and setter for each. The structure methods are members and the stream
 * operators are friends, so both read and write the private fields directly. The list operators
 * let a whole result set travel in one stream.
 */
#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>

#include <cstdint>

namespace ZYN {

// One item found by a search on a remote drive.
class SearchInfo {
    public:
        SearchInfo() = default;
        SearchInfo(const NodeId &id, const SyncName &name, NodeType type, const SyncPath &path, int64_t modifiedTime,
                   int64_t size, bool isAvailableLocally);

        const NodeId &id() const { return _id; }
        void setId(const NodeId &id) { _id = id; }
        const SyncName &name() const { return _name; }
        void setName(const SyncName &name) { _name = name; }
        const SyncPath &path() const { return _path; }
        void setPath(const SyncPath &path) { _path = path; }
        int64_t modifiedTime() const { return _modifiedTime; }
        void setModifiedTime(int64_t modifiedTime) { _modifiedTime = modifiedTime; }
        int64_t size() const { return _size; }
        void setSize(int64_t size) { _size = size; }
        bool isAvailableLocally() const { return _isAvailableLocally; }
        void setIsAvailableLocally(bool isAvailableLocally) { _isAvailableLocally = isAvailableLocally; }
        NodeType type() const { return _type; }
        void setType(NodeType type) { _type = type; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        // Throws CommonUtility::InvalidEnumerationValue for a type past Directory.
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        NodeId _id;
        SyncName _name;
        SyncPath _path;
        // Plain int64_t values; both serialisations carry them unchanged.
        int64_t _modifiedTime = 0;
        int64_t _size = 0;
        bool _isAvailableLocally = false;
        // Stays Unknown in a default-built object until the constructor, a setter or a reader
        // supplies a type.
        NodeType _type = NodeType::Unknown;

        friend QDataStream &operator<<(QDataStream &out, const SearchInfo &info);
        friend QDataStream &operator>>(QDataStream &in, SearchInfo &info);
};

QDataStream &operator<<(QDataStream &out, const SearchInfo &info);
// A type past Directory marks the stream as corrupt.
QDataStream &operator>>(QDataStream &in, SearchInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<SearchInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<SearchInfo> &list);

} // namespace ZYN
