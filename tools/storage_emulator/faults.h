#pragma once

#include "util.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ZYN::emulator {

// One injected fault. Rules are matched by route name ("*" for all, "prefix*" for a family).
struct FaultRule {
        int64_t id = 0;
        std::string route = "*";
        std::string method; // empty: any method
        std::string kind;   // latency, status, drop, expired_token, rate_limit, maintenance, redirect
        int latencyMs = 0;
        int status = 0;
        std::string code;
        std::string description;
        std::string model;
        std::string reason;
        std::string maintenance; // product, drive, not_renew, asleep, waking_up
        int retryAfter = 1;
        std::string location; // redirect: the Location header
        int skip = 0;         // matching requests let through before the rule applies
        int remaining = -1;   // applications left; -1 for no limit
        int hits = 0;
};

struct FaultDecision {
        int latencyMs = 0;
        std::optional<FaultRule> terminal; // the rule that replaces the reply
};

// The rules in force; shared by every request thread, _mutex guards all members.
class FaultSet {
    public:
        // The routes rules may name, each with whether its replies are JSON.
        void setRoutes(std::map<std::string, bool> jsonByRoute);
        // The new rule's id, or a 400 for a rule it cannot apply, such as one naming no route.
        [[nodiscard]] ApiResult<int64_t> add(const Poco::JSON::Object::Ptr &spec);
        // False when no rule has this id.
        [[nodiscard]] bool remove(int64_t id);
        void clear();
        Poco::JSON::Array::Ptr list();
        // json: whether the route's replies are JSON; a maintenance reply in a 200 skips routes that are not.
        FaultDecision decide(const std::string &route, const std::string &method, bool json);

    private:
        static bool matches(const FaultRule &rule, const std::string &route, const std::string &method);
        ApiResult<void> checkRoute(const FaultRule &rule) const;
        std::mutex _mutex; // guards the members below
        std::map<std::string, bool> _jsonByRoute;
        std::vector<FaultRule> _rules;
        int64_t _nextId = 1;
};

} // namespace ZYN::emulator
