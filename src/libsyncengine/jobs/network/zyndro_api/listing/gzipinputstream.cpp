/*
 * Turns gzip bytes held in memory into text on demand: the stream calls underflow each time its
 * get area is used up, and each call inflates the next stretch into the single 64 KiB block and
 * exposes only what was produced. The get area starts empty, so the first read triggers inflation.
 * Once the data has ended or failed, every later read returns end of file.
 */
#include "gzipinputstream.h"

#include <algorithm>
#include <climits>

namespace ZYN {

GzipStreamBuf::GzipStreamBuf(std::string_view compressed) {
    _stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    _stream.avail_in = static_cast<uInt>(std::min<std::size_t>(compressed.size(), UINT_MAX));
    _initialised = inflateInit2(&_stream, 16 + MAX_WBITS) == Z_OK; // 16: gzip wrapper
    // zlib's input count is an unsigned int, so a larger buffer is flagged failed from the start
    // rather than read cut short.
    _failed = !_initialised || compressed.size() > UINT_MAX;
    setg(_block.data(), _block.data(), _block.data());
}

GzipStreamBuf::~GzipStreamBuf() {
    if (_initialised) inflateEnd(&_stream);
}

GzipStreamBuf::int_type GzipStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!_ended && !_failed) {
        _stream.next_out = reinterpret_cast<Bytef *>(_block.data());
        _stream.avail_out = static_cast<uInt>(_block.size());
        const int status = inflate(&_stream, Z_NO_FLUSH);
        const std::size_t produced = _block.size() - _stream.avail_out;
        if (status == Z_STREAM_END) {
            _ended = true;
        } else if (status != Z_OK && !(status == Z_BUF_ERROR && produced > 0)) {
            _failed = true; // corrupt, or the input ended before the gzip end
        }
        if (produced > 0) {
            setg(_block.data(), _block.data(), _block.data() + produced);
            return traits_type::to_int_type(*gptr());
        }
    }
    return traits_type::eof();
}

} // namespace ZYN
