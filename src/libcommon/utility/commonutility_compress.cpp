// CommonUtility: file compression.
#include "libcommon/utility/commonutility.h"

#include <QFile>

#include <zlib.h>

#include <vector>

namespace ZYN {

// The input is copied into a gzip file in 1 MiB blocks. The result is true only when every block
// was written and gzclose succeeded. A progress callback that returns false ends the loop without
// clearing ok.
bool CommonUtility::compressFile(const QString &inputName, const QString &gzipName, const ProgressCallback &progress) {
    QFile input(inputName);
    if (!input.open(QIODevice::ReadOnly)) return false;

    const QByteArray gzipPath = gzipName.toUtf8();
    gzFile gzip = gzopen(gzipPath.constData(), "wb");
    // On this early return the QFile destructor closes the input.
    if (!gzip) return false;

    const qint64 size = input.size();
    constexpr qint64 blockSize = 1024 * 1024;
    std::vector<char> block(static_cast<size_t>(blockSize));
    qint64 total = 0;
    bool ok = true;
    // A 0-byte input skips the loop and leaves an empty gzip file. The division by size in the
    // progress step is reached only when size is above 0.
    while (total < size) {
        const qint64 read = input.read(block.data(), blockSize);
        if (read <= 0) {
            // The file shrank or cannot be read any further: the copy is incomplete.
            ok = false;
            break;
        }
        // gzwrite returns the number of uncompressed bytes it accepted, or 0 on error, so any
        // shortfall counts as a failure.
        if (gzwrite(gzip, block.data(), static_cast<unsigned>(read)) != static_cast<int>(read)) {
            ok = false;
            break;
        }
        total += read;
        // For a 3 MiB input the first call gets 1048576 * 100 / 3145728 = 33.
        if (progress && !progress(static_cast<int>(total * 100 / size))) break;
    }
    if (gzclose(gzip) != Z_OK) ok = false;
    return ok;
}

bool CommonUtility::compressFile(const std::string &inputName, const std::string &gzipName, const ProgressCallback &progress) {
    return compressFile(QString::fromStdString(inputName), QString::fromStdString(gzipName), progress);
}

bool CommonUtility::compressFile(const std::wstring &inputName, const std::wstring &gzipName, const ProgressCallback &progress) {
    return compressFile(QString::fromStdWString(inputName), QString::fromStdWString(gzipName), progress);
}

} // namespace ZYN
