/*
 * Holds the fault rules that admin calls add and that each request consults before it is answered.
 * add turns a JSON spec into a FaultRule through ruleFrom, checks its route against the table
 * given to setRoutes, and gives it the next id. decide then walks the rules in the order they were
 * added, using up skips and remaining applications and counting hits. setRoutes has to come first,
 * because checkRoute rejects any named route missing from that table.
 */
#include "faults.h"
#include "util.h"

#include <algorithm>
#include <set>

namespace ZYN::emulator {

namespace {
// The only kinds ruleFrom accepts; any other kind gets a 400.
const std::set<std::string> faultKinds{"latency", "status", "drop", "expired_token", "rate_limit", "maintenance", "redirect"};
const std::set<std::string> maintenanceKinds{"product", "drive", "not_renew", "asleep", "waking_up"};

// Missing fields take the defaults written here: route "*", description "Injected fault",
// maintenance "product", retry_after 1, and times -1 for no limit. Validation runs only after
// every field has been read.
ApiResult<FaultRule> ruleFrom(const Poco::JSON::Object::Ptr &spec) {
    FaultRule rule;
    rule.route = jsonText(spec, "route", "*");
    rule.method = jsonText(spec, "method");
    rule.kind = jsonText(spec, "kind");
    rule.latencyMs = static_cast<int>(jsonInt(spec, "latency_ms"));
    rule.status = static_cast<int>(jsonInt(spec, "status"));
    rule.code = jsonText(spec, "code");
    rule.description = jsonText(spec, "description", "Injected fault");
    rule.model = jsonText(spec, "model");
    rule.reason = jsonText(spec, "reason");
    rule.maintenance = jsonText(spec, "maintenance", "product");
    rule.retryAfter = static_cast<int>(jsonInt(spec, "retry_after", 1));
    rule.location = jsonText(spec, "location");
    rule.skip = static_cast<int>(jsonInt(spec, "skip"));
    rule.remaining = static_cast<int>(jsonInt(spec, "times", -1));
    if (!faultKinds.count(rule.kind)) {
        return ApiError{400, "validation_failed", "Unknown fault kind '" + rule.kind + "'"};
    }
    if (rule.kind == "maintenance" && !maintenanceKinds.count(rule.maintenance)) {
        return ApiError{400, "validation_failed", "Unknown maintenance kind '" + rule.maintenance + "'"};
    }
    if (rule.kind == "status" && (rule.status < 200 || rule.status > 599)) {
        return ApiError{400, "validation_failed", "A status fault needs a status between 200 and 599"};
    }
    // For a redirect, a status of 0 means unset and passes. For example, 301 passes while 200 is
    // rejected.
    if (rule.kind == "redirect" && (rule.location.empty() || (rule.status != 0 && (rule.status < 300 || rule.status > 399)))) {
        return ApiError{400, "validation_failed", "A redirect fault needs a location and a 3xx status (default 302)"};
    }
    return rule;
}

// A maintenance reply that is a 200 with a JSON body, which only a job reading JSON understands.
bool answersInJson(const FaultRule &rule) {
    // Only the three maintenance kinds other than product and drive count as JSON replies, so only
    // those need a route that answers in JSON.
    return rule.kind == "maintenance" && rule.maintenance != "product" && rule.maintenance != "drive";
}
} // namespace

void FaultSet::setRoutes(std::map<std::string, bool> jsonByRoute) {
    std::lock_guard lock(_mutex);
    _jsonByRoute = std::move(jsonByRoute);
}

// Called from add with _mutex held. A prefix pattern is valid when at least one known route starts
// with it. Wildcard and prefix rules are not checked against the JSON flag here; decide applies
// that flag per request instead.
ApiResult<void> FaultSet::checkRoute(const FaultRule &rule) const {
    if (rule.route == "*") return {};
    if (rule.route.ends_with('*')) {
        const std::string prefix = rule.route.substr(0, rule.route.size() - 1);
        for (const auto &entry : _jsonByRoute)
            if (entry.first.starts_with(prefix)) return {};
        return ApiError{400, "validation_failed", "No route name starts with '" + prefix + "'"};
    }
    const auto known = _jsonByRoute.find(rule.route);
    if (known == _jsonByRoute.end()) return ApiError{400, "validation_failed", "Unknown route '" + rule.route + "'"};
    if (!known->second && answersInJson(rule)) {
        return ApiError{400, "validation_failed",
                        "The route '" + rule.route +
                                "' does not reply in JSON: a maintenance reply in a 200 would "
                                "be taken for its content"};
    }
    return {};
}

ApiResult<int64_t> FaultSet::add(const Poco::JSON::Object::Ptr &spec) {
    auto parsed = ruleFrom(spec);
    if (!parsed.ok()) return parsed.error();
    FaultRule rule = std::move(parsed).value();
    std::lock_guard lock(_mutex);
    // The route check runs under the lock, so it sees the table setRoutes set last. Ids go only to
    // accepted rules, so a rejected spec uses up no id.
    if (const auto known = checkRoute(rule); !known.ok()) return known.error();
    rule.id = _nextId++;
    _rules.push_back(rule);
    return rule.id;
}

bool FaultSet::remove(int64_t id) {
    std::lock_guard lock(_mutex);
    const auto before = _rules.size();
    // Ids are unique, so at most one rule is removed.
    std::erase_if(_rules, [id](const FaultRule &r) { return r.id == id; });
    return _rules.size() != before;
}

void FaultSet::clear() {
    std::lock_guard lock(_mutex);
    _rules.clear();
}

Poco::JSON::Array::Ptr FaultSet::list() {
    std::lock_guard lock(_mutex);
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const auto &r : _rules) {
        Poco::JSON::Object::Ptr o = new Poco::JSON::Object;
        o->set("id", r.id);
        o->set("route", r.route);
        o->set("method", r.method);
        o->set("kind", r.kind);
        o->set("hits", r.hits);
        o->set("remaining", r.remaining);
        array->add(o);
    }
    return array;
}

// An empty method matches any method. A rule route of "files*" would match the routes "files" and
// "files_list".
bool FaultSet::matches(const FaultRule &rule, const std::string &route, const std::string &method) {
    if (!rule.method.empty() && rule.method != method) return false;
    if (rule.route == "*" || rule.route == route) return true;
    return rule.route.ends_with('*') && route.starts_with(rule.route.substr(0, rule.route.size() - 1));
}

// Every eligible latency rule adds its delay, even after a terminal rule has been chosen. Among
// the other kinds, the first eligible rule in order wins, and later ones are left untouched,
// keeping their skip and remaining. Skip is used up before a rule counts a hit. For example, skip
// 2 with times 1 lets two matching requests through and applies on the third; remaining is then 0,
// so the rule stays listed but is passed over from then on.
FaultDecision FaultSet::decide(const std::string &route, const std::string &method, bool json) {
    std::lock_guard lock(_mutex);
    FaultDecision decision;
    for (auto &rule : _rules) {
        // A JSON maintenance rule on a wildcard route is passed over for routes that do not answer
        // in JSON, rather than rejected when it is added.
        if (rule.remaining == 0 || !matches(rule, route, method) || (!json && answersInJson(rule))) continue;
        if (rule.kind != "latency" && decision.terminal) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        ++rule.hits;
        if (rule.remaining > 0) --rule.remaining;
        if (rule.kind == "latency")
            decision.latencyMs += rule.latencyMs;
        else
            decision.terminal = rule;
    }
    return decision;
}

} // namespace ZYN::emulator
