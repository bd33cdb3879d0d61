// CommonUtility: random texts and UUIDs.
#include "libcommon/utility/commonutility.h"

#include <QUuid>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <sys/random.h>

namespace ZYN {

namespace {

// Random words from the kernel's CSPRNG, read in blocks; a uniform random bit generator for the distributions.
class KernelRandom {
    public:
        using result_type = uint32_t;
        // Together with max, this declares the full 32-bit range, as a uniform random bit
        // generator must, so distributions consume every bit.
        static constexpr result_type min() { return 0; }
        static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }

        // Serves one word of the 64-word block per call. There is no locking here: randomText
        // holds randomMutex around every draw.
        result_type operator()() {
            if (_next == _block.size()) refill();
            return _block[_next++];
        }

    private:
        void refill() {
            auto *bytes = reinterpret_cast<unsigned char *>(_block.data());
            size_t filled = 0;
            const size_t size = sizeof(_block);
            // getrandom may return fewer bytes than asked, so it loops until all 256 bytes are
            // filled; EINTR simply retries.
            while (filled < size) {
                const ssize_t n = getrandom(bytes + filled, size - filled, 0);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // No secure randomness: better to stop than to hand out guessable secrets.
                    std::perror("getrandom");
                    std::abort();
                }
                filled += static_cast<size_t>(n);
            }
            _next = 0;
        }

        std::array<result_type, 64> _block{};
        // Starts at the block size so the first call triggers a refill.
        size_t _next = 64;
};

std::mutex randomMutex;
KernelRandom randomSource;

} // namespace

std::string CommonUtility::randomText(const std::string &alphabet, int length) {
    std::string text;
    if (length <= 0 || alphabet.empty()) return text;
    text.reserve(static_cast<size_t>(length));
    // The distribution maps random words onto indices without modulo bias: a 62-character alphabet
    // draws from 0 to 61.
    std::uniform_int_distribution<size_t> distribution(0, alphabet.size() - 1);
    // One lock covers the whole text, so concurrent calls never interleave draws.
    std::scoped_lock lock(randomMutex);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[distribution(randomSource)]);
    return text;
}

std::string CommonUtility::newUuidText() {
    const QUuid uuid = QUuid::createUuid();
    // A null UUID yields an empty string rather than a text of zeros.
    if (uuid.isNull()) return {};
    return uuid.toString(QUuid::WithoutBraces).toStdString();
}

} // namespace ZYN
