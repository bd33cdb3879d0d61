#pragma once

#include "libcommon/utility/commonutility.h"

#include <Poco/Dynamic/Struct.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QString>

#include <string>

namespace ZYN::test {

// Texts outside ASCII: accents, a ligature, Cyrillic, CJK and an emoji beyond the 16-bit plane.
inline const QString nonAscii = QString::fromUtf8("Zoë Æsir Ёлка 東京 🙂");

template<class T>
QByteArray streamBytes(const T &value) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << value;
    return bytes;
}

template<class T>
QDataStream::Status readStream(const QByteArray &bytes, T &value) {
    QDataStream in(bytes);
    in >> value;
    return in.status();
}

// Streams `source` out and reads it into `target`, which keeps what the stream does not carry.
template<class T>
void streamInto(const T &source, T &target) {
    ASSERT_EQ(readStream(streamBytes(source), target), QDataStream::Ok);
}

template<class T>
Poco::DynamicStruct toStruct(const T &value) {
    Poco::DynamicStruct dstruct;
    value.toDynamicStruct(dstruct);
    return dstruct;
}

inline std::string base64(const std::string &text) {
    std::string encoded;
    CommonUtility::strToBase64(text, encoded);
    return encoded;
}

inline std::string base64(const QString &text) {
    return base64(text.toStdString());
}

inline std::string heldText(const Poco::DynamicStruct &dstruct, const std::string &key) {
    return dstruct[key].convert<std::string>();
}

} // namespace ZYN::test
