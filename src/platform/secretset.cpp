#include "platform/secretset.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <string.h>
#include <vector>

namespace ZYN::platform {

namespace {

// Every secret is at least minimumLength bytes: its first eight bytes index it.
static_assert(SecretSet::minimumLength >= sizeof(uint64_t));

uint64_t prefixKey(const char *data) {
    uint64_t key = 0;
    std::memcpy(&key, data, sizeof(key));
    return key;
}

} // namespace

// The secrets ordered by their first eight bytes, the longest first among equal prefixes, so that a
// look-up is one binary search per text position once the first byte passed the filter.
struct SecretSet::Snapshot {
        std::vector<std::string> secrets;
        std::vector<uint64_t> prefixes; // prefixKey of each secret, same order
        std::bitset<256> firstBytes;

        explicit Snapshot(std::vector<std::string> values) : secrets(std::move(values)) {
            std::sort(secrets.begin(), secrets.end(), [](const std::string &a, const std::string &b) {
                const uint64_t ka = prefixKey(a.data());
                const uint64_t kb = prefixKey(b.data());
                return ka != kb ? ka < kb : a.size() > b.size();
            });
            prefixes.reserve(secrets.size());
            for (const auto &secret : secrets) {
                prefixes.push_back(prefixKey(secret.data()));
                firstBytes.set(static_cast<unsigned char>(secret.front()));
            }
        }

        ~Snapshot() {
            // Freed memory would otherwise keep the values until it is reused.
            for (auto &secret : secrets) explicit_bzero(secret.data(), secret.size());
        }

        // Length of the secret that starts at text[at], 0 when none does.
        size_t matchAt(std::string_view text, size_t at) const {
            if (text.size() - at < minimumLength || !firstBytes.test(static_cast<unsigned char>(text[at]))) return 0;
            const auto [first, last] = std::equal_range(prefixes.begin(), prefixes.end(), prefixKey(text.data() + at));
            for (auto it = first; it != last; ++it) {
                const std::string &secret = secrets[static_cast<size_t>(it - prefixes.begin())];
                if (secret.size() <= text.size() - at && std::memcmp(secret.data(), text.data() + at, secret.size()) == 0) {
                    return secret.size();
                }
            }
            return 0;
        }
};

std::atomic<uint64_t> SecretSet::_generation{0};

SecretSet::SecretSet() : _snapshot(std::make_shared<const Snapshot>(std::vector<std::string>())) {}

SecretSet::~SecretSet() = default;

SecretSet &SecretSet::instance() {
    // Never destroyed: log statements and reports may run during the exit of the process.
    static SecretSet *const set = new SecretSet();
    return *set;
}

std::shared_ptr<const SecretSet::Snapshot> SecretSet::snapshot() const {
    std::scoped_lock lock(_snapshotMutex);
    return _snapshot;
}

void SecretSet::replace(std::shared_ptr<const Snapshot> next) {
    {
        std::scoped_lock lock(_snapshotMutex);
        _snapshot.swap(next);
    }
    // Only now: whoever reads the new generation also sees the new snapshot.
    _generation.fetch_add(1, std::memory_order_acq_rel);
}

void SecretSet::add(std::string_view secret) {
    if (secret.size() < minimumLength) return;
    std::scoped_lock lock(_writeMutex);
    const auto current = snapshot();
    if (std::find(current->secrets.begin(), current->secrets.end(), secret) != current->secrets.end()) return;
    std::vector<std::string> values;
    values.reserve(current->secrets.size() + 1); // no reallocation leaves a copy behind
    values.assign(current->secrets.begin(), current->secrets.end());
    values.emplace_back(secret);
    replace(std::make_shared<const Snapshot>(std::move(values)));
}

void SecretSet::remove(std::string_view secret) {
    std::scoped_lock lock(_writeMutex);
    const auto current = snapshot();
    if (std::find(current->secrets.begin(), current->secrets.end(), secret) == current->secrets.end()) return;
    std::vector<std::string> values;
    values.reserve(current->secrets.size());
    for (const auto &value : current->secrets) {
        if (value != secret) values.push_back(value);
    }
    replace(std::make_shared<const Snapshot>(std::move(values)));
}

bool SecretSet::mask(std::string_view text, std::string &masked) const {
    const auto current = snapshot();
    if (current->secrets.empty()) return false;
    size_t at = 0;
    size_t length = 0;
    for (; at < text.size(); ++at) {
        if ((length = current->matchAt(text, at)) != 0) break;
    }
    if (length == 0) return false;

    masked.assign(text.substr(0, at));
    while (at < text.size()) {
        if (length != 0) {
            masked.append(maskText);
            at += length;
        } else {
            masked.push_back(text[at++]);
        }
        length = at < text.size() ? current->matchAt(text, at) : 0;
    }
    return true;
}

std::string SecretSet::masked(std::string_view text) const {
    std::string result;
    if (!mask(text, result)) result.assign(text);
    return result;
}

} // namespace ZYN::platform
