#include "platform/secretset.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ZYN::platform {
namespace {

TEST(SecretSetTest, MasksEveryRegisteredValueWhateverTheWordsAround) {
    auto &set = SecretSet::instance();
    set.add("Xq7vT2mPzR8k");
    set.add("Xq7vT2mPzR8kLONGER"); // same start: the longer wins where both match
    set.add("pa$$w0rd-9");         // a password among ordinary words
    set.add("short");              // below the minimum: never masked
    struct Case {
            std::string input;
            std::string expected;
    };
    const std::vector<Case> cases = {
            {"GET /drive reply 401 for Xq7vT2mPzR8k", "GET /drive reply 401 for [redacted]"},
            {"Xq7vT2mPzR8kXq7vT2mPzR8k", "[redacted][redacted]"},
            {"a=Xq7vT2mPzR8kLONGER;", "a=[redacted];"},
            {"login failed with pa$$w0rd-9 twice", "login failed with [redacted] twice"},
            {"a short text", "a short text"},
            {"Xq7vT2mPzR8", "Xq7vT2mPzR8"}, // a prefix of a secret is not the secret
            {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(set.masked(c.input), c.expected) << c.input;
    std::string untouched;
    EXPECT_FALSE(set.mask("nothing to hide here", untouched));
}

TEST(SecretSetTest, ARemovedSecretIsNoLongerMaskedAndTheGenerationMoves) {
    auto &set = SecretSet::instance();
    const uint64_t before = SecretSet::generation();
    set.add("forgotten-token-1");
    const uint64_t added = SecretSet::generation();
    EXPECT_NE(added, before);
    EXPECT_EQ(set.masked("x forgotten-token-1"), "x [redacted]");
    set.add("forgotten-token-1"); // already there: no change
    EXPECT_EQ(SecretSet::generation(), added);
    set.remove("forgotten-token-1");
    EXPECT_NE(SecretSet::generation(), added);
    EXPECT_EQ(set.masked("x forgotten-token-1"), "x forgotten-token-1");
}

// Threads register tokens while others mask texts holding them; a secret is masked as soon as its
// registration returned, and no reader sees a half-made set.
TEST(SecretSetTest, ConcurrentRegistrationAndMasking) {
    auto &set = SecretSet::instance();
    constexpr int writers = 3;
    constexpr int perWriter = 200;
    std::atomic<int> registered[writers] = {};
    std::atomic<bool> failed{false};
    const auto token = [](int writer, int i) { return "tok-" + std::to_string(writer) + "-" + std::to_string(i) + "-abcdefgh"; };

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < perWriter; ++i) {
                set.add(token(w, i));
                registered[w].store(i + 1);
                if (i % 3 == 0) set.remove(token(w, i)); // replaced at once
            }
        });
    }
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
            for (int round = 0; round < 300; ++round) {
                const int w = (round + r) % writers;
                int i = registered[w].load() - 1;
                if (i >= 0 && i % 3 == 0) --i; // that one was removed again
                if (i < 0) continue;
                const std::string text = "reply " + token(w, i) + " end";
                if (set.masked(text) != "reply [redacted] end") failed = true;
            }
        });
    }
    for (auto &thread : threads) thread.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(set.masked(token(0, 1)), "[redacted]");
    EXPECT_EQ(set.masked(token(0, 0)), token(0, 0));
}

} // namespace
} // namespace ZYN::platform
