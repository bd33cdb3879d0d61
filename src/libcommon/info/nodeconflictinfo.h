/*
 * Declares the three-field conflict side with plain getters, setters and a structure round trip;
 * it has no stream operators.
 */
#pragma once

#include <Poco/Dynamic/Struct.h>

#include <cstdint>
#include <string>

namespace ZYN {

// One side of a file conflict as the client shows it. Structure form only.
class NodeConflictInfo {
    public:
        // Empty author name, size 0 and date 0 until set.
        NodeConflictInfo() = default;
        NodeConflictInfo(const std::string &authorName, int64_t fileSize, int64_t lastModificationDate);

        const std::string &authorName() const { return _authorName; } // UTF-8
        void setAuthorName(const std::string &authorName) { _authorName = authorName; }
        int64_t fileSize() const { return _fileSize; }
        void setFileSize(int64_t fileSize) { _fileSize = fileSize; }
        int64_t lastModificationDate() const { return _lastModificationDate; }
        void setLastModificationDate(int64_t lastModificationDate) { _lastModificationDate = lastModificationDate; }

        void toDynamicStruct(Poco::DynamicStruct &dstruct) const;
        void fromDynamicStruct(const Poco::DynamicStruct &dstruct);

    private:
        // Held as a UTF-8 std::string rather than a QString, unlike the other records here.
        std::string _authorName;
        int64_t _fileSize = 0;
        int64_t _lastModificationDate = 0;
};

} // namespace ZYN
