#pragma once

#include "libcommon/utility/types.h"

#include <Poco/Dynamic/Struct.h>

#include <QDataStream>

#include <cstdint>
#include <string>

namespace ZYN {

// A version of the program that the updater offers.
struct VersionInfo {
        VersionChannel channel = VersionChannel::Unknown;
        std::string tag; // UTF-8
        uint64_t buildVersion = 0;
        std::string buildMinOsVersion; // UTF-8
        std::string downloadUrl;       // UTF-8

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        // Throws CommonUtility::InvalidEnumerationValue for a channel past the last one.
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);
};

// `buildVersion` travels as a qint64 holding the same 64 bits.
QDataStream &operator<<(QDataStream &out, const VersionInfo &info);
// A channel past the last one marks the stream as corrupt.
QDataStream &operator>>(QDataStream &in, VersionInfo &info);

} // namespace ZYN
