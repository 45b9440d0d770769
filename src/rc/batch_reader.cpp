#include "batch_reader.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "key_names.h"

namespace brivana::rc {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The record's members. Any other name is skipped with its value.
enum class Member { T, X, Y, B, Amount, K, Text, Unknown };

Member memberOf(const std::string& name) {
    if (name == "t") return Member::T;
    if (name == "x") return Member::X;
    if (name == "y") return Member::Y;
    if (name == "b") return Member::B;
    if (name == "amount") return Member::Amount;
    if (name == "k") return Member::K;
    if (name == "text") return Member::Text;
    return Member::Unknown;
}

const char* memberName(Member m) {
    switch (m) {
        case Member::T:
            return "t";
        case Member::X:
            return "x";
        case Member::Y:
            return "y";
        case Member::B:
            return "b";
        case Member::Amount:
            return "amount";
        case Member::K:
            return "k";
        case Member::Text:
            return "text";
        case Member::Unknown:
            break;
    }
    return "?";
}

bool isIntegerMember(Member m) {
    return m == Member::X || m == Member::Y || m == Member::Amount;
}

// Reads the argument object from parser events. The nlohmann parser drives
// this without recursion, and skipped values are tracked with a depth counter,
// so nesting depth costs neither stack here nor in the parser.
class Reader {
public:
    // Where the next parser event lands.
    enum class State {
        Start,        // before the argument object
        Args,         // inside the argument object, between members
        EventsValue,  // after the key "events"
        Events,       // inside the events array, between elements
        Record,       // inside a record, between members
        RecordValue,  // after a known member's key
        SkipValue,    // after an ignored member's key
        Skipping,     // inside an ignored member's array or object
        Done,
    };

    BatchReadResult result;

    // --- nlohmann SAX interface ---
    bool null() { return scalar("null"); }
    bool boolean(bool) { return scalar("a boolean"); }
    bool number_integer(json::number_integer_t v) {
        const bool inRange = v >= kInt32Min && v <= kInt32Max;
        return integer(inRange, inRange ? static_cast<std::int32_t>(v) : 0, std::to_string(v));
    }
    bool number_unsigned(json::number_unsigned_t v) {
        const bool inRange = v <= static_cast<json::number_unsigned_t>(kInt32Max);
        return integer(inRange, inRange ? static_cast<std::int32_t>(v) : 0, std::to_string(v));
    }
    bool number_float(json::number_float_t, const json::string_t& raw) {
        if (state_ == State::RecordValue && isIntegerMember(member_))
            return fail(where() + "member `" + memberName(member_) +
                        "` must be an integer in the 32-bit signed range, got " + raw);
        return scalar("a number");
    }
    bool string(json::string_t& s) {
        if (state_ != State::RecordValue) return scalar("a string");
        switch (member_) {
            case Member::T:
                t_ = std::move(s);
                break;
            case Member::B:
                b_ = std::move(s);
                break;
            case Member::K:
                k_ = std::move(s);
                break;
            case Member::Text:
                ev_.text = std::move(s);
                break;
            default:
                return wrongType("a string");
        }
        state_ = State::Record;
        return true;
    }
    bool binary(json::binary_t&) { return scalar("binary data"); }

    bool start_object(std::size_t) {
        switch (state_) {
            case State::Start:
                state_ = State::Args;
                return true;
            case State::Events:
                ev_ = Ev{};
                t_.clear();
                b_.clear();
                k_.clear();
                seen_ = 0;
                state_ = State::Record;
                return true;
            case State::EventsValue:
                return fail("`events` is not an array");
            case State::RecordValue:
                return wrongType("an object");
            default:
                return startNested();
        }
    }
    bool start_array(std::size_t) {
        switch (state_) {
            case State::Start:
                return fail("the arguments are not a JSON object, so `events` is missing");
            case State::EventsValue:
                state_ = State::Events;
                return true;
            case State::Events:
                // The page only ever sends records as objects; a positional array
                // form would only hide mistakes, so it is refused.
                return fail(element() + " is an array, not an object");
            case State::RecordValue:
                return wrongType("an array");
            default:
                return startNested();
        }
    }
    bool end_object() {
        switch (state_) {
            case State::Args:
                if (!sawEvents_) return fail("missing member `events`");
                state_ = State::Done;
                return true;
            case State::Record:
                if (!(seen_ & bit(Member::T))) return fail(where() + "missing member `t`");
                finishRecord();
                result.events.push_back(std::move(ev_));
                state_ = State::Events;
                return true;
            default:
                return endNested();
        }
    }
    bool end_array() {
        if (state_ == State::Events) {
            state_ = State::Args;
            return true;
        }
        return endNested();
    }
    bool key(json::string_t& name) {
        switch (state_) {
            case State::Args:
                if (name == "events") {
                    if (sawEvents_) return fail("member `events` given twice");
                    sawEvents_ = true;
                    state_ = State::EventsValue;
                } else {
                    after_ = State::Args;
                    state_ = State::SkipValue;
                }
                return true;
            case State::Record: {
                const Member m = memberOf(name);
                if (m == Member::Unknown) {
                    after_ = State::Record;
                    state_ = State::SkipValue;
                    return true;
                }
                if (seen_ & bit(m))
                    return fail(where() + "member `" + memberName(m) + "` given twice");
                seen_ |= bit(m);
                member_ = m;
                state_ = State::RecordValue;
                return true;
            }
            default:
                return true;  // a key inside a skipped value
        }
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (!what.empty() && what.front() == '[') {
            const auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        return fail("malformed JSON: " + what);
    }

    bool failed() const { return failed_; }

private:
    static unsigned bit(Member m) { return 1u << static_cast<unsigned>(m); }

    // The element being read, counted from 0.
    std::string element() const { return "events[" + std::to_string(result.events.size()) + "]"; }
    std::string where() const { return element() + ": "; }

    bool fail(std::string reason) {
        if (!failed_) {
            failed_ = true;
            result.reason = std::move(reason);
        }
        return false;
    }

    bool wrongType(const char* got) {
        const char* want =
            isIntegerMember(member_) ? "an integer in the 32-bit signed range" : "a string";
        return fail(where() + "member `" + memberName(member_) + "` must be " + want + ", got " +
                    got);
    }

    // A scalar value in any position.
    bool scalar(const char* what) {
        switch (state_) {
            case State::Start:
                return fail("the arguments are not a JSON object, so `events` is missing");
            case State::EventsValue:
                return fail("`events` is not an array");
            case State::Events:
                return fail(element() + " is " + std::string(what) + ", not an object");
            case State::RecordValue:
                return wrongType(what);
            case State::SkipValue:
                state_ = after_;
                return true;
            default:
                return true;  // inside a skipped value
        }
    }

    bool integer(bool inRange, std::int32_t value, const std::string& text) {
        if (state_ != State::RecordValue) return scalar("a number");
        if (!isIntegerMember(member_)) return wrongType("a number");
        if (!inRange)
            return fail(where() + "member `" + memberName(member_) +
                        "` must be an integer in the 32-bit signed range, got " + text);
        if (member_ == Member::X)
            ev_.x = value;
        else if (member_ == Member::Y)
            ev_.y = value;
        else
            ev_.amount = value;
        state_ = State::Record;
        return true;
    }

    // Turns the record's strings into its kind, button and key.
    void finishRecord() {
        ev_.kind = kindOf(t_);
        ev_.button = buttonOf(b_);
        if (ev_.kind == Kind::Key || ev_.kind == Kind::KeyDown || ev_.kind == Kind::KeyUp)
            ev_.key = resolveKey(k_);
    }

    bool startNested() {
        if (state_ == State::SkipValue) {
            state_ = State::Skipping;
            depth_ = 1;
        } else {
            ++depth_;  // State::Skipping
        }
        return true;
    }

    bool endNested() {
        // Only reached while skipping: the parser checks that brackets match.
        if (--depth_ == 0) state_ = after_;
        return true;
    }

    State state_ = State::Start;
    State after_ = State::Args;  // where a skipped value returns to
    std::size_t depth_ = 0;      // nesting inside a skipped value
    bool sawEvents_ = false;
    bool failed_ = false;
    Member member_ = Member::Unknown;
    unsigned seen_ = 0;  // members seen in the current record
    Ev ev_;
    std::string t_, b_, k_;  // the current record's strings, resolved at its end
};

}  // namespace

BatchReadResult readBatch(std::string_view argsJson) {
    Reader reader;
    const bool parsed = json::sax_parse(argsJson.begin(), argsJson.end(), &reader);
    BatchReadResult out = std::move(reader.result);
    if (!parsed || reader.failed()) {
        out.ok = false;
        out.events.clear();
        if (out.reason.empty()) out.reason = "malformed JSON";
        return out;
    }
    out.ok = true;
    return out;
}

std::string overBudget(const std::vector<Ev>& events, const BatchBudget& budget) {
    if (events.size() > budget.records)
        return "the batch has " + std::to_string(events.size()) + " records, more than the " +
               std::to_string(budget.records) + " one batch may carry";
    std::int64_t wheel = 0;
    std::size_t chars = 0;
    for (const Ev& ev : events) {
        if (ev.kind == Kind::Wheel) wheel += ev.amount < 0 ? -std::int64_t{ev.amount} : ev.amount;
        if (ev.kind == Kind::Text) {
            // Code points: every byte that does not continue a sequence.
            for (unsigned char c : ev.text) chars += (c & 0xC0) != 0x80;
        }
    }
    if (wheel > budget.wheelLines)
        return "the batch scrolls " + std::to_string(wheel) + " wheel lines, more than the " +
               std::to_string(budget.wheelLines) + " one batch may scroll";
    if (chars > budget.textChars)
        return "the batch types " + std::to_string(chars) + " characters, more than the " +
               std::to_string(budget.textChars) + " one batch may type";
    return {};
}

std::string batchRejection(const std::string& reason) {
    return "invalid args `events` for command `rc_apply`: " + reason;
}

}  // namespace brivana::rc
