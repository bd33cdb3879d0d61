#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ZYN {

// A new edit token for CowMap writers, unique in the process; 0 is never handed out.
inline uint64_t newEditToken() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A hash map split into chunks that copies share until one side writes. Copying costs one pointer per
// chunk (about one per 32 entries); the first write to a shared chunk clones that chunk only.
// Ownership of a chunk is told by an edit token: a writer passes its own token, and a chunk whose token
// differs is cloned before it is changed. A copy must therefore never write with the token of the map it
// was copied from: callers take a fresh token (newEditToken) for either side after a copy.
// No lock: the owner serialises access; copies may be read on other threads while the original is written,
// since shared chunks are never written.
template<class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class CowMap {
    public:
        using Map = std::unordered_map<Key, Value, Hash, KeyEqual>;

        std::size_t size() const { return _size; }
        bool empty() const { return _size == 0; }

        const Value *find(const Key &key) const {
            if (_chunks.empty()) return nullptr;
            const auto &chunk = _chunks[chunkIndex(key)];
            if (!chunk) return nullptr;
            const auto it = chunk->map.find(key);
            return it == chunk->map.end() ? nullptr : &it->second;
        }

        // A pointer that stays valid until the next write to this map.
        Value *findForWrite(const Key &key, uint64_t token) {
            if (_chunks.empty()) return nullptr;
            auto &chunk = _chunks[chunkIndex(key)];
            if (!chunk) return nullptr;
            if (chunk->token != token) {
                // Clone a shared chunk only for a key it holds.
                if (chunk->map.find(key) == chunk->map.end()) return nullptr;
                (void)ownedMap(chunk, token);
            }
            const auto it = chunk->map.find(key);
            return it == chunk->map.end() ? nullptr : &it->second;
        }

        void insertOrAssign(const Key &key, Value value, uint64_t token) {
            if (_chunks.empty() || _size + 1 > _chunks.size() * kEntriesPerChunk) grow(token);
            auto &map = ownedMap(_chunks[chunkIndex(key)], token);
            const auto [it, inserted] = map.insert_or_assign(key, std::move(value));
            (void)it; // only whether it was new matters
            if (inserted) ++_size;
        }

        bool erase(const Key &key, uint64_t token) {
            if (_chunks.empty()) return false;
            auto &chunk = _chunks[chunkIndex(key)];
            if (!chunk || chunk->map.find(key) == chunk->map.end()) return false;
            ownedMap(chunk, token).erase(key);
            --_size;
            return true;
        }

        void clear() {
            _chunks.clear();
            _size = 0;
        }

        template<class Visit>
        void forEach(Visit &&visit) const {
            for (const auto &chunk : _chunks) {
                if (!chunk) continue;
                for (const auto &[key, value] : chunk->map) visit(key, value);
            }
        }

    private:
        static constexpr std::size_t kEntriesPerChunk = 32;

        struct Chunk {
                uint64_t token = 0;
                Map map;
        };

        std::size_t chunkIndex(const Key &key) const {
            // The map inside a chunk uses the low bits of the same hash: take the high ones here.
            const uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
            return static_cast<std::size_t>(h >> 32) & (_chunks.size() - 1);
        }

        Map &ownedMap(std::shared_ptr<Chunk> &chunk, uint64_t token) {
            if (!chunk) {
                chunk = std::make_shared<Chunk>();
                chunk->token = token;
            } else if (chunk->token != token) {
                auto copy = std::make_shared<Chunk>(*chunk);
                copy->token = token;
                chunk = std::move(copy);
            }
            return chunk->map;
        }

        // Doubles the number of chunks; every entry moves, so all chunks become owned by the writer. Entries
        // of chunks the writer owns move without being copied.
        void grow(uint64_t token) {
            std::vector<std::shared_ptr<Chunk>> old;
            old.swap(_chunks);
            _chunks.resize(old.empty() ? 1 : old.size() * 2);
            for (auto &chunk : old) {
                if (!chunk) continue;
                if (chunk->token == token && chunk.use_count() == 1) {
                    while (!chunk->map.empty()) {
                        auto entry = chunk->map.extract(chunk->map.begin());
                        auto &map = ownedMap(_chunks[chunkIndex(entry.key())], token);
                        map.insert(std::move(entry));
                    }
                } else {
                    for (const auto &[key, value] : chunk->map) ownedMap(_chunks[chunkIndex(key)], token).emplace(key, value);
                }
            }
        }

        std::vector<std::shared_ptr<Chunk>> _chunks; // size 0 or a power of two; null = no entry yet
        std::size_t _size = 0;
};

} // namespace ZYN
