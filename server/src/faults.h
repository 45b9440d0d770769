// Fault injection for tests: a seeded share of requests (all, or one action) gets no answer,
// a 500 answer, or a late answer. Off unless rules are given.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brivana {

enum class FaultMode { None, Drop, Error500, Late };

struct FaultRule {
    std::string action;  // an action name, or "*" for every request
    FaultMode mode = FaultMode::None;
    double share = 0;    // 0..1
    int delayMs = 0;     // for Late
    int64_t count = -1;  // remaining matching requests the rule applies to; -1 = unlimited
};

struct FaultDecision {
    FaultMode mode = FaultMode::None;
    int delayMs = 0;
};

class Faults {
public:
    explicit Faults(uint64_t seed) : rng_(seed) {}

    // "poll:drop:0.5,signal:500:1,*:late:0.3:1500". Throws std::runtime_error on bad text.
    static std::vector<FaultRule> parse(const std::string& text);
    // {"rules":[{"action","mode","share","count","delay_ms"}]}. Throws std::runtime_error.
    static std::vector<FaultRule> fromJson(const nlohmann::ordered_json& j);

    void set(std::vector<FaultRule> rules);
    bool enabled() const;
    // Rules are tried in order; each one that matches the action draws once (and uses up one of
    // its count); the first that fires decides.
    FaultDecision decide(const std::string& action);

private:
    mutable std::mutex mu_;
    std::vector<FaultRule> rules_;
    std::mt19937_64 rng_;
};

}  // namespace brivana
