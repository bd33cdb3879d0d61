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
// An empty map is one null pointer: a snapshot holds one (mostly empty) map per item.
// No lock: the owner serialises access; copies may be read on other threads while the original is written,
// since shared chunks are never written.
template<class Key, class Value, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class CowMap {
    public:
        CowMap() = default;
        CowMap(const CowMap &other) : _table(other._table ? std::make_unique<Table>(*other._table) : nullptr) {}
        CowMap(CowMap &&) noexcept = default;
        CowMap &operator=(const CowMap &other) {
            if (this != &other) _table = other._table ? std::make_unique<Table>(*other._table) : nullptr;
            return *this;
        }
        CowMap &operator=(CowMap &&) noexcept = default;

        std::size_t size() const { return _table ? _table->size : 0; }
        bool empty() const { return size() == 0; }

        const Value *find(const Key &key) const {
            if (!_table) return nullptr;
            const auto &chunk = _table->chunks[chunkIndex(key)];
            if (!chunk) return nullptr;
            const auto it = chunk->map.find(key);
            return it == chunk->map.end() ? nullptr : &it->second;
        }

        // A pointer that shares the entry's chunk: the entry lives as long as the pointer. It stays as it is only if
        // the map's owner no longer writes that chunk in place, so the owner takes a new token after the call.
        std::shared_ptr<const Value> findShared(const Key &key) const {
            if (!_table) return nullptr;
            const auto &chunk = _table->chunks[chunkIndex(key)];
            if (!chunk) return nullptr;
            const auto it = chunk->map.find(key);
            return it == chunk->map.end() ? nullptr : std::shared_ptr<const Value>(chunk, &it->second);
        }

        // A pointer that stays valid until the next write to this map. Entries of other chunks, and of this chunk
        // once it belongs to the token, keep their place when the map is written.
        Value *findForWrite(const Key &key, uint64_t token) {
            if (!_table) return nullptr;
            auto &chunk = _table->chunks[chunkIndex(key)];
            if (!chunk) return nullptr;
            if (chunk->token != token) {
                // Clone a shared chunk only for a key it holds.
                if (chunk->map.find(key) == chunk->map.end()) return nullptr;
                (void)ownedMap(chunk, token);
            }
            const auto it = chunk->map.find(key);
            return it == chunk->map.end() ? nullptr : &it->second;
        }

        // The entry as stored: valid until the next write to this map, like findForWrite's.
        Value &insertOrAssign(const Key &key, Value value, uint64_t token) {
            if (!_table || _table->size + 1 > _table->chunks.size() * kEntriesPerChunk) grow(token);
            auto &map = ownedMap(_table->chunks[chunkIndex(key)], token);
            const auto [it, inserted] = map.insert_or_assign(key, std::move(value));
            if (inserted) ++_table->size;
            return it->second;
        }

        bool erase(const Key &key, uint64_t token) {
            if (!_table) return false;
            auto &chunk = _table->chunks[chunkIndex(key)];
            if (!chunk || chunk->map.find(key) == chunk->map.end()) return false;
            ownedMap(chunk, token).erase(key);
            if (--_table->size == 0) _table.reset();
            return true;
        }

        void clear() { _table.reset(); }

        template<class Visit>
        void forEach(Visit &&visit) const {
            if (!_table) return;
            for (const auto &chunk : _table->chunks) {
                if (!chunk) continue;
                for (const auto &[key, value] : chunk->map) visit(key, value);
            }
        }

    private:
        static constexpr std::size_t kEntriesPerChunk = 32;

        // The same hash, declared cheap so that the chunks' maps store no hash per entry: they recompute it
        // when they rehash, and keys are short.
        struct EntryHash {
                std::size_t operator()(const Key &key) const noexcept { return Hash{}(key); }
        };
        using Map = std::unordered_map<Key, Value, EntryHash, KeyEqual>;

        struct Chunk {
                uint64_t token = 0;
                Map map;
        };

        std::size_t chunkIndex(const Key &key) const {
            // The map inside a chunk uses the low bits of the same hash: take the high ones here.
            const uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
            return static_cast<std::size_t>(h >> 32) & (_table->chunks.size() - 1);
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
            if (!_table) _table = std::make_unique<Table>();
            std::vector<std::shared_ptr<Chunk>> old;
            old.swap(_table->chunks);
            auto &chunks = _table->chunks;
            chunks.resize(old.empty() ? 1 : old.size() * 2);
            for (auto &chunk : old) {
                if (!chunk) continue;
                if (chunk->token == token && chunk.use_count() == 1) {
                    while (!chunk->map.empty()) {
                        auto entry = chunk->map.extract(chunk->map.begin());
                        auto &map = ownedMap(chunks[chunkIndex(entry.key())], token);
                        map.insert(std::move(entry));
                    }
                } else {
                    for (const auto &[key, value] : chunk->map) ownedMap(chunks[chunkIndex(key)], token).emplace(key, value);
                }
            }
        }

        struct Table {
                std::vector<std::shared_ptr<Chunk>> chunks; // a power of two; null = no entry yet
                std::size_t size = 0;
        };
        std::unique_ptr<Table> _table; // null when empty
};

} // namespace ZYN
