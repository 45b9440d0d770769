// Reading rc_apply's argument object: accepted batches give exactly these
// records, refused ones give none and a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rc/batch_reader.h"

namespace brivana::rc {
namespace {

Ev ev(Kind kind) {
    Ev e;
    e.kind = kind;
    return e;
}

Ev move(std::int32_t x, std::int32_t y) {
    Ev e = ev(Kind::Move);
    e.x = x;
    e.y = y;
    return e;
}

struct Accepted {
    const char* name;
    std::string json;
    std::vector<Ev> events;
};

std::vector<Accepted> acceptedCases() {
    Ev full = ev(Kind::Key);
    full.x = 1;
    full.y = -2;
    full.button = Button::Right;
    full.amount = 3;
    full.key = Key::of(NamedKey::Enter);
    full.text = "hi";
    Ev clickRight = ev(Kind::Click);
    clickRight.button = Button::Right;
    Ev wheelMax = ev(Kind::Wheel);
    wheelMax.amount = 2147483647;
    Ev wheelMin = ev(Kind::Wheel);
    wheelMin.amount = -2147483647 - 1;
    Ev escaped = ev(Kind::Text);
    escaped.text = "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    Ev nul = ev(Kind::Text);
    nul.text = std::string("x\0y", 3);
    Ev utf8 = ev(Kind::Text);
    utf8.text = "\xC2\xBFQu\xC3\xA9 tal, se\xC3\xB1or?";

    return {
        {"empty events", R"({"events":[]})", {}},
        {"all members in any order",
         R"({"events":[{"text":"hi","k":"Enter","amount":3,"b":"right","y":-2,"x":1,"t":"key"}]})",
         {full}},
        {"defaults for absent members", R"({"events":[{"t":"move"}]})", {move(0, 0)}},
        {"several records keep their order",
         R"({"events":[{"t":"move","x":5,"y":6},{"t":"click","b":"right"},{"t":"move","x":7,"y":8}]})",
         {move(5, 6), clickRight, move(7, 8)}},
        {"unknown member is skipped",
         R"({"events":[{"t":"move","foo":{"x":[1.5,null]},"x":4,"y":2}]})",
         {move(4, 2)}},
        {"unknown member with any value",
         R"({"events":[{"foo":null,"bar":1e99,"baz":true,"t":"move"}]})",
         {move(0, 0)}},
        {"unknown member given twice is still ignored",
         R"({"events":[{"t":"move","foo":1,"foo":2}]})",
         {move(0, 0)}},
        {"t with a capital is read as is", R"({"events":[{"t":"Move","x":1}]})", {[] {
             Ev e = ev(Kind::Other);
             e.x = 1;
             return e;
         }()}},
        {"empty t is read", R"({"events":[{"t":""}]})", {ev(Kind::Other)}},
        {"other argument members are ignored",
         R"({"before":[[{"t":1}]],"events":[{"t":"move"}],"after":{"events":5}})",
         {move(0, 0)}},
        {"int32 upper bound", R"({"events":[{"t":"wheel","amount":2147483647}]})", {wheelMax}},
        {"int32 lower bound", R"({"events":[{"t":"wheel","amount":-2147483648}]})", {wheelMin}},
        {"minus zero is an integer", R"({"events":[{"t":"move","x":-0}]})", {move(0, 0)}},
        {"escapes and a surrogate pair",
         R"({"events":[{"t":"text","text":"a\"b\\c\/d\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"}]})",
         {escaped}},
        {"escaped NUL is kept", R"({"events":[{"t":"text","text":"x\u0000y"}]})", {nul}},
        {"raw UTF-8",
         "{\"events\":[{\"t\":\"text\",\"text\":\"\xC2\xBFQu\xC3\xA9 tal, se\xC3\xB1or?\"}]}",
         {utf8}},
        {"escaped member name", R"({"events":[{"\u0074":"move","\u0078":9}]})", {move(9, 0)}},
        {"whitespace around everything",
         " \n{ \"events\" : [ { \"t\" : \"move\" } ] }\t\r\n",
         {move(0, 0)}},
    };
}

class ReaderAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, GivesExactRecords) {
    const auto& c = GetParam();
    const auto r = readBatch(c.json);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.events, c.events);
    EXPECT_TRUE(r.reason.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderAccepts, ::testing::ValuesIn(acceptedCases()),
                         [](const auto& info) {
                             std::string n;
                             for (char ch : std::string(info.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

struct Refused {
    const char* name;
    std::string json;
    const char* reasonHas;  // a piece the reason must contain
};

std::vector<Refused> refusedCases() {
    return {
        {"events missing", R"({})", "missing member `events`"},
        {"events missing, other members", R"({"evts":[]})", "missing member `events`"},
        {"arguments are an array", R"([{"t":"move"}])", "`events` is missing"},
        {"arguments are null", R"(null)", "`events` is missing"},
        {"events is an object", R"({"events":{"t":"move"}})", "`events` is not an array"},
        {"events is null", R"({"events":null})", "`events` is not an array"},
        {"events is a string", R"({"events":"[]"})", "`events` is not an array"},
        {"events given twice", R"({"events":[],"events":[]})", "`events` given twice"},
        {"element is a string", R"({"events":["move"]})", "events[0] is a string, not an object"},
        {"element is a number", R"({"events":[{"t":"move"},3]})",
         "events[1] is a number, not an object"},
        {"element is a boolean", R"({"events":[true]})", "events[0] is a boolean, not an object"},
        {"element is null", R"({"events":[null]})", "events[0] is null, not an object"},
        {"element is an array", R"({"events":[["move",1,2]]})",
         "events[0] is an array, not an object"},
        {"record without t", R"({"events":[{"x":1}]})", "events[0]: missing member `t`"},
        {"fraction for x", R"({"events":[{"t":"move","x":10.5}]})",
         "member `x` must be an integer"},
        {"1.0 for y", R"({"events":[{"t":"move","y":1.0}]})", "member `y` must be an integer"},
        {"exponent for amount", R"({"events":[{"t":"wheel","amount":1e2}]})", "got 1e2"},
        {"int32 overflow", R"({"events":[{"t":"wheel","amount":2147483648}]})", "got 2147483648"},
        {"int32 underflow", R"({"events":[{"t":"wheel","amount":-2147483649}]})",
         "got -2147483649"},
        {"huge integer", R"({"events":[{"t":"move","x":123456789012345678901234567890}]})",
         "member `x` must be an integer"},
        {"string for x", R"({"events":[{"t":"move","x":"1"}]})",
         "member `x` must be an integer in the 32-bit signed range, got a string"},
        {"null for x", R"({"events":[{"t":"move","x":null}]})",
         "member `x` must be an integer in the 32-bit signed range, got null"},
        {"boolean for amount", R"({"events":[{"t":"wheel","amount":true}]})", "got a boolean"},
        {"number for t", R"({"events":[{"t":1}]})", "member `t` must be a string, got a number"},
        {"null for t", R"({"events":[{"t":null}]})", "member `t` must be a string, got null"},
        {"null for b", R"({"events":[{"t":"click","b":null}]})", "member `b` must be a string"},
        {"array for k", R"({"events":[{"t":"key","k":["a"]}]})",
         "member `k` must be a string, got an array"},
        {"object for text", R"({"events":[{"t":"text","text":{}}]})",
         "member `text` must be a string, got an object"},
        {"unused member still typed", R"({"events":[{"t":"click","x":0.5}]})",
         "member `x` must be an integer"},
        {"member given twice", R"({"events":[{"t":"move","x":1,"x":1}]})",
         "events[0]: member `x` given twice"},
        {"t given twice", R"({"events":[{"t":"move","t":"move"}]})", "member `t` given twice"},
        {"last record malformed",
         R"({"events":[{"t":"move","x":1},{"t":"click"},{"t":"move","x":10.5}]})",
         "events[2]: member `x`"},
        {"truncated", R"({"events":[{"t":"move")", "malformed JSON"},
        {"trailing comma", R"({"events":[{"t":"move"},]})", "malformed JSON"},
        {"trailing garbage", R"({"events":[]} x)", "malformed JSON"},
        {"single quotes", R"({'events':[]})", "malformed JSON"},
        {"comment", R"({"events":[] /* no */})", "malformed JSON"},
        {"empty text", "", "malformed JSON"},
        {"unpaired high surrogate", R"({"events":[{"t":"text","text":"\ud83d"}]})",
         "malformed JSON"},
        {"unpaired low surrogate", R"({"events":[{"t":"text","text":"\ude00x"}]})",
         "malformed JSON"},
        {"reversed surrogate pair", R"({"events":[{"t":"text","text":"\ude00\ud83d"}]})",
         "malformed JSON"},
        {"bad escape", R"({"events":[{"t":"text","text":"\q"}]})", "malformed JSON"},
        {"raw control character", "{\"events\":[{\"t\":\"text\",\"text\":\"a\nb\"}]}",
         "malformed JSON"},
        {"ill-formed UTF-8", "{\"events\":[{\"t\":\"text\",\"text\":\"\xC3\x28\"}]}",
         "malformed JSON"},
        {"UTF-8 encoded surrogate", "{\"events\":[{\"t\":\"text\",\"text\":\"\xED\xA0\x80\"}]}",
         "malformed JSON"},
        {"malformed inside a skipped member", R"({"events":[{"t":"move","foo":[1,}]})",
         "malformed JSON"},
        {"malformed after events", R"({"events":[{"t":"move"}],"x":})", "malformed JSON"},
        {"leading zero", R"({"events":[{"t":"move","x":01}]})", "malformed JSON"},
    };
}

class ReaderRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(ReaderRefuses, GivesNoEventsAndAReason) {
    const auto& c = GetParam();
    const auto r = readBatch(c.json);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.events.empty());
    EXPECT_NE(r.reason.find(c.reasonHas), std::string::npos) << "reason: " << r.reason;
}

INSTANTIATE_TEST_SUITE_P(Table, ReaderRefuses, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) {
                             std::string n;
                             for (char ch : std::string(info.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

TEST(ReaderDepth, DeeplyNestedUnknownMemberIsSkippedWithoutRecursion) {
    constexpr std::size_t depth = 1'000'000;
    std::string json = R"({"events":[{"t":"move","x":3,"deep":)";
    json.append(depth, '[');
    json += R"({"a":{"b":[]}})";
    json.append(depth, ']');
    json += R"(,"y":4}]})";
    const auto r = readBatch(json);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.events, std::vector<Ev>{move(3, 4)});
}

TEST(ReaderDepth, DeeplyNestedObjectsInOtherArgumentsAreSkipped) {
    constexpr std::size_t depth = 500'000;
    std::string json = R"({"junk":)";
    for (std::size_t i = 0; i < depth; ++i) json += R"({"k":)";
    json += "0";
    json.append(depth, '}');
    json += R"(,"events":[{"t":"click"}]})";
    const auto r = readBatch(json);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(r.events, std::vector<Ev>{ev(Kind::Click)});
}

TEST(ReaderDepth, DeepNestingInsideARecordMemberIsRefusedNotCrashed) {
    std::string json = R"({"events":[{"t":"text","text":)";
    json.append(1'000'000, '[');
    json.append(1'000'000, ']');
    json += "}]}";
    const auto r = readBatch(json);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find("member `text` must be a string, got an array"), std::string::npos)
        << r.reason;
}

TEST(ReaderLength, ManyRecordsAreAllRead) {
    std::string json = R"({"events":[)";
    for (int i = 0; i < 100000; ++i)
        json += (i ? "," : "") + std::string(R"({"t":"move","x":)") + std::to_string(i) + "}";
    json += "]}";
    const auto r = readBatch(json);
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_EQ(r.events.size(), 100000u);
    EXPECT_EQ(r.events.back(), move(99999, 0));
}

TEST(Rejection, NamesArgumentCommandAndReason) {
    const auto r = readBatch(R"({"events":[{"t":"move","x":10.5}]})");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(batchRejection(r.reason),
              "invalid args `events` for command `rc_apply`: events[0]: member `x` must be an "
              "integer in the 32-bit "
              "signed range, got 10.5");
}

TEST(ReaderTypes, KindButtonAndKeyAreResolvedOnce) {
    const auto r = readBatch(R"({"events":[
        {"t":"move"},{"t":"down"},{"t":"up"},{"t":"click"},{"t":"wheel"},{"t":"text"},
        {"t":"key","k":"A"},{"t":"keydown","k":"Esc"},{"t":"keyup","k":"enter"},
        {"t":"MOVE"},{"t":"click","b":"middle"},{"t":"click","b":"Right"},{"t":"text","k":"a"}
    ]})");
    ASSERT_TRUE(r.ok) << r.reason;
    const Kind kinds[] = {Kind::Move,  Kind::Down,  Kind::Up,      Kind::Click, Kind::Wheel,
                          Kind::Text,  Kind::Key,   Kind::KeyDown, Kind::KeyUp, Kind::Other,
                          Kind::Click, Kind::Click, Kind::Text};
    ASSERT_EQ(r.events.size(), std::size(kinds));
    for (std::size_t i = 0; i < r.events.size(); ++i) EXPECT_EQ(r.events[i].kind, kinds[i]) << i;
    EXPECT_EQ(r.events[6].key, Key::ofChar(U'a'));
    EXPECT_EQ(r.events[7].key, Key::of(NamedKey::Escape));
    EXPECT_FALSE(r.events[8].key.has_value()) << "a name in the wrong case means no key";
    EXPECT_FALSE(r.events[12].key.has_value()) << "`k` only means a key for the key kinds";
    EXPECT_EQ(r.events[10].button, Button::Middle);
    EXPECT_EQ(r.events[11].button, Button::Left);
}

TEST(Budget, BatchesOverAnyBoundAreNamedWithTheReason) {
    const BatchBudget small{4, 10, 5};
    struct Case {
        const char* json;
        const char* reasonHas;  // empty: within the budget
    } cases[] = {
        {R"({"events":[{"t":"move"},{"t":"move"},{"t":"move"},{"t":"move"}]})", ""},
        {R"({"events":[{"t":"move"},{"t":"move"},{"t":"move"},{"t":"move"},{"t":"x"}]})",
         "5 records, more than the 4"},
        {R"({"events":[{"t":"wheel","amount":-6},{"t":"wheel","amount":4}]})", ""},
        {R"({"events":[{"t":"wheel","amount":-6},{"t":"wheel","amount":5}]})",
         "scrolls 11 wheel lines, more than the 10"},
        {R"({"events":[{"t":"Wheel","amount":99}]})", ""},  // does nothing, costs nothing
        {R"({"events":[{"t":"text","text":"\u00f1\u20ac\ud83d\ude00ab"}]})", ""},
        {R"({"events":[{"t":"text","text":"abc"},{"t":"text","text":"d\u00e9f"}]})",
         "types 6 characters, more than the 5"},
        {R"({"events":[{"t":"key","text":"abcdefgh"}]})", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const auto r = readBatch(c.json);
        ASSERT_TRUE(r.ok) << r.reason;
        const std::string over = overBudget(r.events, small);
        if (*c.reasonHas == '\0')
            EXPECT_EQ(over, "");
        else
            EXPECT_NE(over.find(c.reasonHas), std::string::npos) << over;
    }
}

}  // namespace
}  // namespace brivana::rc
