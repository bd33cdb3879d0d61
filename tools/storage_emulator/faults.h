#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::emulator {

// One injected fault. Rules are matched by route name ("*" for all, "prefix*" for a family).
struct FaultRule {
        int64_t id = 0;
        std::string route = "*";
        std::string method;     // empty: any method
        std::string kind;       // latency, status, drop, expired_token, rate_limit, maintenance
        int latencyMs = 0;
        int status = 0;
        std::string code;
        std::string description;
        std::string model;
        std::string reason;
        std::string maintenance; // product, drive, not_renew, asleep, waking_up
        int retryAfter = 1;
        int skip = 0;            // matching requests let through before the rule applies
        int remaining = -1;      // applications left; -1 for no limit
        int hits = 0;
};

struct FaultDecision {
        int latencyMs = 0;
        std::optional<FaultRule> terminal; // the rule that replaces the reply
};

class FaultSet {
    public:
        // Throws ApiError on a rule it cannot apply.
        int64_t add(const Poco::JSON::Object::Ptr &spec);
        bool remove(int64_t id);
        void clear();
        Poco::JSON::Array::Ptr list();
        FaultDecision decide(const std::string &route, const std::string &method);

    private:
        static bool matches(const FaultRule &rule, const std::string &route, const std::string &method);
        std::mutex _mutex;
        std::vector<FaultRule> _rules;
        int64_t _nextId = 1;
};

} // namespace ZYN::emulator
