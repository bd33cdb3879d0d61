/*
 * Backs whole-file writes with QSaveFile and whole-file reads with std::ifstream; each returns
 * false with a message in error on failure and leaves error untouched on success.
 */
#include "atomicfile.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <fstream>
#include <sstream>
#include <system_error>

namespace ZYN {

bool writeFileAtomically(const std::filesystem::path &path, const std::string &content, std::string &error) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        error = "cannot create " + path.parent_path().string() + ": " + ec.message();
        return false;
    }
    QSaveFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::WriteOnly)) {
        error = "cannot write " + path.string() + ": " + file.errorString().toStdString();
        return false;
    }
    const QByteArray bytes = QByteArray::fromStdString(content);
    // A short write or a failed commit leaves the old file in place, since QSaveFile discards its
    // temporary when destroyed without a commit.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        error = "cannot write " + path.string() + ": " + file.errorString().toStdString();
        return false;
    }
    return true;
}

bool readSmallFile(const std::filesystem::path &path, std::string &content, bool &exists, std::string &error) {
    content.clear();
    exists = false;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // Only a missing path means absent; any other status error falls to the open check below and
    // is reported with ec's message.
    if (ec == std::errc::no_such_file_or_directory) return true;
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) {
        error = "cannot open " + path.string() + (ec ? ": " + ec.message() : std::string());
        return false;
    }
    exists = true;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path.string();
        return false;
    }
    content = buffer.str();
    return true;
}

} // namespace ZYN
