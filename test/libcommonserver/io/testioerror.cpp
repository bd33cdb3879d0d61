/*
 * Tests IoHelper's mapping of errno values to IoError and ioError2StdString's text for each
 * IoError. Each errno is passed raw to posixError2ioError and wrapped in a generic-category
 * std::error_code to stdError2ioError, and both must give the same result. Errors without a
 * matching IoError, such as EMFILE and ENOTEMPTY, map to Unknown.
 */
#include "libcommon/utility/formatting.h"
#include "libcommonserver/io/iohelper.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ZYN {

// Several values share one IoError: EPERM, EACCES and EROFS all map to AccessDenied, ENOSPC and
// EDQUOT map to DiskFull, and ENOTDIR counts as NoSuchFileOrDirectory.
TEST(IoErrorTest, ErrnoValuesMapBySymbolicName) {
    const struct {
            int error;
            IoError expected;
    } cases[] = {
            {0, IoError::Success},
            {EPERM, IoError::AccessDenied},
            {EACCES, IoError::AccessDenied},
            {EROFS, IoError::AccessDenied},
            {ENOENT, IoError::NoSuchFileOrDirectory},
            {ENOTDIR, IoError::NoSuchFileOrDirectory},
            {EEXIST, IoError::FileExists},
            {EISDIR, IoError::IsADirectory},
            {EINVAL, IoError::InvalidArgument},
            {ENOSPC, IoError::DiskFull},
            {EDQUOT, IoError::DiskFull},
            {ERANGE, IoError::ResultOutOfRange},
            {ENAMETOOLONG, IoError::FileNameTooLong},
            {EXDEV, IoError::CrossDeviceLink},
            {EUCLEAN, IoError::FileOrDirectoryCorrupted},
            {ENODATA, IoError::AttrNotFound},
            {EMFILE, IoError::Unknown},
            {ENOTEMPTY, IoError::Unknown},
    };
    for (const auto &c : cases) {
        // The failure message names the errno value, so the failing row can be found.
        EXPECT_EQ(IoHelper::posixError2ioError(c.error), c.expected) << "errno " << c.error;
        EXPECT_EQ(IoHelper::stdError2ioError(std::error_code(c.error, std::generic_category())), c.expected)
                << "errno " << c.error;
    }
}

// A value cast to IoError with no text of its own, 99 here, falls back to "Unknown error", the
// same text as Unknown.
TEST(IoErrorTest, Texts) {
    const struct {
            IoError error;
            const char *text;
    } cases[] = {
            {IoError::Success, "Success"},
            {IoError::AccessDenied, "Access denied"},
            {IoError::AttrNotFound, "Attribute not found"},
            {IoError::DirectoryExists, "Directory exists"},
            {IoError::DiskFull, "Disk full"},
            {IoError::FileExists, "File exists"},
            {IoError::FileNameTooLong, "File name too long"},
            {IoError::InvalidArgument, "Invalid argument"},
            {IoError::InvalidDirectoryIterator, "Invalid directory iterator"},
            {IoError::InvalidFileName, "Invalid file name"},
            {IoError::IsADirectory, "Is a directory"},
            {IoError::IsAFile, "Is a file"},
            {IoError::MaxDepthExceeded, "Max depth exceeded"},
            {IoError::NoSuchFileOrDirectory, "No such file or directory"},
            {IoError::ResultOutOfRange, "Result out of range"},
            {IoError::CrossDeviceLink, "Cross-device link"},
            {IoError::FileOrDirectoryCorrupted, "File or directory corrupted"},
            {IoError::Unknown, "Unknown error"},
            {static_cast<IoError>(99), "Unknown error"},
    };
    for (const auto &c : cases) {
        // toInt adds the numeric value to the failure message.
        EXPECT_EQ(ioError2StdString(c.error), c.text) << toInt(c.error);
    }
}

} // namespace ZYN
