#pragma once

#include "libsyncengine/jobs/network/zyndro_api/drivefixture.h"

#include "libcommonserver/utility/utility.h"
#include "libcommonserver/vfs/vfs.h"
#include "support/files.h"
#include "support/tempdir.h"

#include <xxhash.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace ZYN::test {

// Bytes that differ from one position to the next (seeded), so that a shifted, swapped or partial copy shows.
inline std::string patternContent(std::size_t size, unsigned seed = 1) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 4099 + seed * 13) & 0xff);
    return content;
}

// The XXH3 of a file's bytes, read in pieces, as the service writes it.
inline std::string fileXxHash(const std::filesystem::path &path) {
    std::ifstream file(path, std::ios::binary);
    XXH3_state_t *state = XXH3_createState();
    (void)XXH3_64bits_reset(state);
    std::vector<char> piece(1 << 20);
    while (file) {
        file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        (void)XXH3_64bits_update(state, piece.data(), static_cast<std::size_t>(file.gcount()));
    }
    const std::string hash = Utility::xxHashToStr(XXH3_64bits_digest(state));
    XXH3_freeState(state);
    return hash;
}

// A sparse file of `size` bytes whose every 10 MiB piece starts with its own number, so that chunks put
// in the wrong place change the content.
inline void makeMarkedSparseFile(const std::filesystem::path &path, uint64_t size) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        for (uint64_t offset = 0, n = 1; offset < size; offset += 10 * 1024 * 1024, ++n) {
            const std::string marker = "piece " + std::to_string(n);
            file.seekp(static_cast<std::streamoff>(offset));
            file.write(marker.data(), static_cast<std::streamsize>(std::min<uint64_t>(marker.size(), size - offset)));
        }
    }
    std::filesystem::resize_file(path, size);
}

// A Vfs that records the states that uploads set.
class RecordingVfs : public VfsOff {
    public:
        using VfsOff::VfsOff;
        ExitInfo forceStatus(const SyncPath &, const VfsStatus &vfsStatus) override {
            const std::scoped_lock lock(_mutex);
            _calls.push_back("status:" + std::to_string(vfsStatus.progress) + (vfsStatus.isHydrated ? ":hydrated" : "") +
                             (vfsStatus.isSyncing ? ":syncing" : ""));
            return ExitCode::Ok;
        }
        ExitInfo setPinState(const SyncPath &, PinState state) override {
            const std::scoped_lock lock(_mutex);
            _calls.push_back(state == PinState::AlwaysLocal ? "pin:local" : "pin:other");
            return ExitCode::Ok;
        }
        std::vector<std::string> calls() const {
            const std::scoped_lock lock(_mutex);
            return _calls;
        }

    private:
        mutable std::mutex _mutex; // guards _calls
        std::vector<std::string> _calls;
};

// The emulator's drive beside a local folder holding the files to upload.
class UploadFixture : public DriveFixture {
    protected:
        std::filesystem::path localFile(const std::string &name, const std::string &content) const {
            const auto path = _local.path() / name;
            EXPECT_TRUE(writeFile(path, content));
            return path;
        }
        std::string remoteHash(const std::string &id) const {
            const std::string hash = remoteItem(id)->getValue<std::string>("hash");
            return hash.starts_with("xxh3:") ? hash.substr(5) : hash;
        }

        TempDir _local;
};

} // namespace ZYN::test
