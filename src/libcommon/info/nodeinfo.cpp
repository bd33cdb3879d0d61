/*
 * Writes a drive item as a Poco dynamic structure and carries it both ways over a Qt binary stream
 * whose writer and reader share one field order; lists go through InfoStream's counted helpers.
 */
#include "nodeinfo.h"

#include "infostream.h"
#include "libcommon/utility/commonutility.h"

namespace ZYN {

NodeInfo::NodeInfo(const QString &nodeId, const QString &name, int64_t size, const QString &parentNodeId, int64_t modtime,
                   const QString &path) :
    _nodeId(nodeId), _name(name), _size(size), _parentNodeId(parentNodeId), _modtime(modtime), _path(path) {}

void NodeInfo::toDynamicStruct(Poco::DynamicStruct &dstruct) const {
    CommonUtility::writeValueToStruct(dstruct, "nodeId", _nodeId);
    CommonUtility::writeValueToStruct(dstruct, "name", _name);
    CommonUtility::writeValueToStruct(dstruct, "size", static_cast<int64_t>(_size));
    CommonUtility::writeValueToStruct(dstruct, "parentNodeId", _parentNodeId);
    CommonUtility::writeValueToStruct(dstruct, "modtime", static_cast<int64_t>(_modtime));
    CommonUtility::writeValueToStruct(dstruct, "path", _path);
    CommonUtility::writeValueToStruct(dstruct, "accessDenied", _accessDenied);
}

QDataStream &operator<<(QDataStream &out, const NodeInfo &info) {
    // The field order is the wire format and must match operator>> exactly; accessDenied goes
    // last.
    out << info._nodeId << info._name << static_cast<qint64>(info._size) << info._parentNodeId
        << static_cast<qint64>(info._modtime) << info._path << info._accessDenied;
    return out;
}

QDataStream &operator>>(QDataStream &in, NodeInfo &info) {
    // size and modtime pass through qint64 locals, since QDataStream reads qint64, which need not
    // be the same type as int64_t. A stream that stops before them leaves both 0, not the -1 size
    // default.
    qint64 size = 0;
    qint64 modtime = 0;
    in >> info._nodeId >> info._name >> size >> info._parentNodeId >> modtime >> info._path >> info._accessDenied;
    info._size = size;
    info._modtime = modtime;
    return in;
}

QDataStream &operator<<(QDataStream &out, const QList<NodeInfo> &list) {
    return InfoStream::writeList(out, list);
}

QDataStream &operator>>(QDataStream &in, QList<NodeInfo> &list) {
    return InfoStream::readList(in, list);
}

} // namespace ZYN
