/*
 * Declares the drive item record: six fields set by the constructor, accessDenied set only through
 * its setter or the stream reader, and friend stream operators that touch the private fields
 * directly.
 */
#pragma once

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>
#include <QList>
#include <QString>

#include <cstdint>

namespace ZYN {

// An item (file or folder) of a drive, as the client's folder browser shows it.
// The structure form is only written.
class NodeInfo {
    public:
        // size starts at -1 and every other field empty, zero or false; readList builds each list
        // item in this state before reading into it.
        NodeInfo() = default;
        NodeInfo(const QString &nodeId, const QString &name, int64_t size, const QString &parentNodeId, int64_t modtime,
                 const QString &path);

        const QString &nodeId() const { return _nodeId; }
        void setNodeId(const QString &nodeId) { _nodeId = nodeId; }
        const QString &name() const { return _name; }
        void setName(const QString &name) { _name = name; }
        int64_t size() const { return _size; }
        void setSize(int64_t size) { _size = size; }
        const QString &parentNodeId() const { return _parentNodeId; }
        void setParentNodeId(const QString &parentNodeId) { _parentNodeId = parentNodeId; }
        int64_t modtime() const { return _modtime; }
        void setModtime(int64_t modtime) { _modtime = modtime; }
        const QString &path() const { return _path; }
        void setPath(const QString &path) { _path = path; }
        bool accessDenied() const { return _accessDenied; }
        void setAccessDenied(bool accessDenied) { _accessDenied = accessDenied; }

        // Writes all seven fields; there is no structure reader, so only the stream carries a
        // NodeInfo back.
        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;

    private:
        QString _nodeId;
        QString _name;
        // -1 only in a default-built record; the constructor and the stream reader both overwrite
        // it.
        int64_t _size = -1;
        QString _parentNodeId;
        int64_t _modtime = 0;
        QString _path;
        // Not a constructor argument; it reaches a NodeInfo only through setAccessDenied or
        // operator>>.
        bool _accessDenied = false;

        friend QDataStream &operator<<(QDataStream &out, const NodeInfo &info);
        friend QDataStream &operator>>(QDataStream &in, NodeInfo &info);
};

QDataStream &operator<<(QDataStream &out, const NodeInfo &info);
QDataStream &operator>>(QDataStream &in, NodeInfo &info);
QDataStream &operator<<(QDataStream &out, const QList<NodeInfo> &list);
QDataStream &operator>>(QDataStream &in, QList<NodeInfo> &list);

} // namespace ZYN
