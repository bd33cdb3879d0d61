#pragma once

#include <zlib.h>

#include <array>
#include <istream>
#include <streambuf>
#include <string_view>

namespace ZYN {

// Reads gzip-compressed bytes held in memory as inflated text, one block at a time, so that a big listing
// is held compressed and inflated only as it is read. The bytes must outlive the stream. One thread.
class GzipStreamBuf : public std::streambuf {
    public:
        explicit GzipStreamBuf(std::string_view compressed);
        ~GzipStreamBuf() override;
        GzipStreamBuf(const GzipStreamBuf &) = delete;
        GzipStreamBuf &operator=(const GzipStreamBuf &) = delete;

        // True once the data proved corrupt or cut short; the text then ends where it broke.
        bool failed() const { return _failed; }

    protected:
        int_type underflow() override;

    private:
        static constexpr std::size_t blockSize = 64 * 1024;
        z_stream _stream{};
        bool _initialised = false;
        bool _ended = false;
        bool _failed = false;
        std::array<char, blockSize> _block{};
};

class GzipInputStream : public std::istream {
    public:
        explicit GzipInputStream(std::string_view compressed) : std::istream(nullptr), _buffer(compressed) { rdbuf(&_buffer); }
        bool failed() const { return _buffer.failed(); }

    private:
        GzipStreamBuf _buffer;
};

} // namespace ZYN
