/*
 * Builds fault rules from "action:mode:share[:delay_ms]" text or from a JSON object, and checks
 * every rule against the same limits. Faults keeps the active list behind a mutex and a seeded
 * generator. set replaces the whole list, and decide walks it for each request, using up counts
 * and drawing random numbers.
 */
#include "faults.h"

#include <sstream>
#include <stdexcept>

namespace brivana {

namespace {

FaultMode modeOf(const std::string& m) {
    if (m == "drop") return FaultMode::Drop;
    if (m == "500") return FaultMode::Error500;
    if (m == "late") return FaultMode::Late;
    // Only the exact lowercase names are accepted.
    throw std::runtime_error("fault mode must be drop, 500 or late, got '" + m + "'");
}

void check(const FaultRule& r) {
    if (r.action.empty() || r.action.size() > 64)
        throw std::runtime_error("fault rule needs an action or *");
    // Written as a negation so that a NaN share, for which both comparisons are false, is rejected
    // too.
    if (!(r.share >= 0 && r.share <= 1))
        throw std::runtime_error("fault share must be from 0 to 1");
    if (r.delayMs < 0 || r.delayMs > 120000)
        throw std::runtime_error("fault delay must be 0..120000 ms");
    // A late rule with no delay would be the same as no fault, so it is rejected.
    if (r.mode == FaultMode::Late && r.delayMs == 0)
        throw std::runtime_error("a late fault needs a delay");
}

}  // namespace

std::vector<FaultRule> Faults::parse(const std::string& text) {
    std::vector<FaultRule> out;
    std::stringstream all(text);
    std::string item;
    // Rules are separated by commas and empty items are skipped, so "poll:drop:0.5," gives one
    // rule: action poll, Drop, share 0.5, delay 0 and unlimited count.
    while (std::getline(all, item, ',')) {
        if (item.empty()) continue;
        std::vector<std::string> f;
        std::stringstream one(item);
        std::string part;
        while (std::getline(one, part, ':')) f.push_back(part);
        if (f.size() < 3 || f.size() > 4) {
            throw std::runtime_error("fault rule '" + item +
                                     "' must be action:mode:share[:delay_ms]");
        }
        FaultRule r;
        r.action = f[0];
        r.mode = modeOf(f[1]);
        try {
            size_t used = 0;
            r.share = std::stod(f[2], &used);
            // stod and stoi stop at the first character they cannot read; comparing the used
            // length rejects texts such as "0.5x".
            if (used != f[2].size()) throw std::invalid_argument("share");
            if (f.size() == 4) {
                r.delayMs = std::stoi(f[3], &used);
                if (used != f[3].size()) throw std::invalid_argument("delay");
            }
        } catch (const std::invalid_argument&) {
            throw std::runtime_error("fault rule '" + item + "' has a bad number");
        } catch (const std::out_of_range&) {
            throw std::runtime_error("fault rule '" + item + "' has a bad number");
        }
        check(r);
        out.push_back(r);
    }
    return out;
}

std::vector<FaultRule> Faults::fromJson(const nlohmann::ordered_json& j) {
    if (!j.is_object() || !j.contains("rules") || !j["rules"].is_array()) {
        throw std::runtime_error("expected {\"rules\": [...]}");
    }
    std::vector<FaultRule> out;
    for (const auto& e : j["rules"]) {
        if (!e.is_object()) throw std::runtime_error("each rule must be an object");
        FaultRule r;
        // A rule without an action applies to every request, and one without a share always fires.
        r.action = e.value("action", std::string("*"));
        if (!e.contains("mode") || !e["mode"].is_string())
            throw std::runtime_error("rule needs a mode");
        r.mode = modeOf(e["mode"].get<std::string>());
        if (e.contains("share")) {
            if (!e["share"].is_number()) throw std::runtime_error("share must be a number");
            r.share = e["share"].get<double>();
        } else {
            r.share = 1;
        }
        if (e.contains("delay_ms")) {
            if (!e["delay_ms"].is_number_integer())
                throw std::runtime_error("delay_ms must be a whole number");
            r.delayMs = e["delay_ms"].get<int>();
        }
        // A null count means unlimited, the default of -1; a count of 0 gives a rule that never
        // applies.
        if (e.contains("count") && !e["count"].is_null()) {
            if (!e["count"].is_number_integer() || e["count"].get<int64_t>() < 0) {
                throw std::runtime_error("count must be a whole number of at least 0");
            }
            r.count = e["count"].get<int64_t>();
        }
        check(r);
        out.push_back(r);
    }
    return out;
}

// The new list replaces the old one; an empty list turns every fault off.
void Faults::set(std::vector<FaultRule> rules) {
    std::lock_guard lk(mu_);
    rules_ = std::move(rules);
}

bool Faults::enabled() const {
    std::lock_guard lk(mu_);
    return !rules_.empty();
}

FaultDecision Faults::decide(const std::string& action) {
    std::lock_guard lk(mu_);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (auto& r : rules_) {
        if (r.action != "*" && r.action != action) continue;
        // The count is used up before the draw, so a rule with count 2 and share 0.5 stops
        // applying after two matching requests even if it fired for neither.
        if (r.count == 0) continue;
        if (r.count > 0) --r.count;
        // The draw is in [0, 1), so share 1 always fires and share 0 never does; rules after the
        // one that fires neither draw nor use up their count.
        double draw = u(rng_);
        if (draw < r.share) return {r.mode, r.delayMs};
    }
    return {};
}

}  // namespace brivana
