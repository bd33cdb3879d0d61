#pragma once

#include "libcommon/utility/types.h"

#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QString>

#include <algorithm>
#include <string>
#include <type_traits>

namespace ZYN {

// Pieces shared by the stream operators of the information records.
// Lists are read defensively: the count comes from another process, so it is never
// trusted for an allocation and reading stops at the first stream error.
class InfoStream {
    public:
        template<class E>
        requires std::is_enum_v<E>
        static void writeEnum(QDataStream &out, E value) { out << static_cast<qint32>(toInt(value)); }

        template<class E>
        requires std::is_enum_v<E>
        static void readEnum(QDataStream &in, E &value) {
            qint32 number = 0;
            in >> number;
            value = fromInt<E>(number);
        }

        // A value past `last` (negative ones included) marks the stream as corrupt and
        // leaves the field as it was, so that the reader can refuse the whole payload.
        template<class E>
        requires std::is_enum_v<E>
        static void readCheckedEnum(QDataStream &in, E &value, E last) {
            qint32 number = 0;
            in >> number;
            if (static_cast<quint32>(number) > static_cast<quint32>(toInt(last))) {
                in.setStatus(QDataStream::ReadCorruptData);
                return;
            }
            value = fromInt<E>(number);
        }

        static void writeUtf8(QDataStream &out, const std::string &text) { out << QString::fromStdString(text); }

        static void readUtf8(QDataStream &in, std::string &text) {
            QString qtText;
            in >> qtText;
            text = qtText.toStdString();
        }

        template<class T>
        static QDataStream &writeList(QDataStream &out, const QList<T> &list) {
            out << static_cast<qint32>(list.size());
            for (const T &item : list) {
                out << item;
            }
            return out;
        }

        // Appends to `list` (which is not emptied first). A record that fails to read is
        // dropped and ends the list; a list shorter than its count is a stream error.
        template<class T>
        static QDataStream &readList(QDataStream &in, QList<T> &list) {
            qint32 count = 0;
            in >> count;
            if (count <= 0 || in.status() != QDataStream::Ok) return in;
            const qint64 limit = recordLimit(in, count);
            qint64 read = 0;
            while (read < limit) {
                T item;
                in >> item;
                if (in.status() != QDataStream::Ok) break;
                list.append(std::move(item));
                ++read;
            }
            if (read < count) in.setStatus(QDataStream::ReadPastEnd);
            return in;
        }

    private:
        // Every record takes at least one byte of the stream, so when the stream knows its
        // size no honest count can exceed the bytes left.
        static qint64 recordLimit(const QDataStream &in, qint32 count) {
            const QIODevice *device = in.device();
            if (device && !device->isSequential()) return std::min<qint64>(count, device->bytesAvailable());
            return count;
        }
};

} // namespace ZYN
