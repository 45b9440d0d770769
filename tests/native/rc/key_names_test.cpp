// The key name table and the one-character rule.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rc/key_names.h"

namespace brivana::rc {
namespace {

// One table row: the string handed to resolveKey, and the key it should give, or nullopt where no
// key may result.
struct KeyCase {
    std::string k;
    std::optional<Key> key;
};

// gtest finds this overload by argument lookup and uses it to name a row in failure output; it
// prints only the input string in quotes, so control or multi-byte characters show raw.
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << '"' << c.k << '"';
}

// Value-parameterised fixture: each kCases row runs Resolve as its own test.
class KeyNames : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyNames, Resolve) {
    const auto& c = GetParam();
    const auto got = resolveKey(c.k);
    // Presence is checked with ASSERT first, so the dereferences below never touch an empty
    // optional.
    ASSERT_EQ(got.has_value(), c.key.has_value());
    if (got) {
        // Kind is compared on its own so that a named key against a character key is reported
        // plainly before the full comparison.
        EXPECT_EQ(got->kind, c.key->kind);
        // Full equality through Key's operator==; on failure both fields of the result are printed
        // as integers because they need not be printable.
        EXPECT_TRUE(*got == *c.key)
            << "named " << static_cast<int>(got->named) << " ch " << static_cast<unsigned>(got->ch);
    }
}

// Named rows include several aliases per key, and a single space resolves to the named Space key,
// not to a character. The rows that resolve to nothing show the rules: names are case-sensitive, F
// keys run from F1 to F12 only, more than one code point is never a character, and bad UTF-8 gives
// no key.
const KeyCase kCases[] = {
    {"Alt", Key::of(NamedKey::Alt)},
    {"Backspace", Key::of(NamedKey::Backspace)},
    {"CapsLock", Key::of(NamedKey::CapsLock)},
    {"Control", Key::of(NamedKey::Control)},
    {"Delete", Key::of(NamedKey::Delete)},
    {"Del", Key::of(NamedKey::Delete)},
    {"ArrowDown", Key::of(NamedKey::Down)},
    {"Down", Key::of(NamedKey::Down)},
    {"End", Key::of(NamedKey::End)},
    {"Enter", Key::of(NamedKey::Enter)},
    {"Escape", Key::of(NamedKey::Escape)},
    {"Esc", Key::of(NamedKey::Escape)},
    {"F1", Key::of(NamedKey::F1)},
    {"F9", Key::of(NamedKey::F9)},
    {"F12", Key::of(NamedKey::F12)},
    {"Home", Key::of(NamedKey::Home)},
    {"ArrowLeft", Key::of(NamedKey::Left)},
    {"Left", Key::of(NamedKey::Left)},
    {"Meta", Key::of(NamedKey::Meta)},
    {"Win", Key::of(NamedKey::Meta)},
    {"OS", Key::of(NamedKey::Meta)},
    {"PageDown", Key::of(NamedKey::PageDown)},
    {"PageUp", Key::of(NamedKey::PageUp)},
    {"ArrowRight", Key::of(NamedKey::Right)},
    {"Right", Key::of(NamedKey::Right)},
    {"Shift", Key::of(NamedKey::Shift)},
    {" ", Key::of(NamedKey::Space)},
    {"Space", Key::of(NamedKey::Space)},
    {"Spacebar", Key::of(NamedKey::Space)},
    {"Tab", Key::of(NamedKey::Tab)},
    {"ArrowUp", Key::of(NamedKey::Up)},
    {"Up", Key::of(NamedKey::Up)},
    // One character: the key producing it; ASCII capitals become small letters.
    {"a", Key::ofChar(U'a')},
    {"A", Key::ofChar(U'a')},
    {"Z", Key::ofChar(U'z')},
    {"1", Key::ofChar(U'1')},
    {"!", Key::ofChar(U'!')},
    {"\t", Key::ofChar(U'\t')},
    {"\xC3\xA9", Key::ofChar(U'\u00E9')},              // é stays as it is
    {"\xC3\x89", Key::ofChar(U'\u00C9')},              // É is not ASCII: no case change
    {"\xE2\x82\xAC", Key::ofChar(U'\u20AC')},          // €, three bytes
    {"\xF0\x9F\x98\x80", Key::ofChar(U'\U0001F600')},  // four bytes
    // No key.
    {"", std::nullopt},
    {"enter", std::nullopt},
    {"ENTER", std::nullopt},
    {"Insert", std::nullopt},
    {"F13", std::nullopt},
    {"F0", std::nullopt},
    {"AltGraph", std::nullopt},
    {"shift", std::nullopt},
    {"ab", std::nullopt},
    {"  ", std::nullopt},
    {"e\xCC\x81", std::nullopt},     // e + combining acute: two code points
    {"\xC3", std::nullopt},          // truncated UTF-8
    {"\xED\xA0\x80", std::nullopt},  // encoded surrogate
};

// ValuesIn makes one test instance per array element, all under the prefix Table.
INSTANTIATE_TEST_SUITE_P(Table, KeyNames, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace brivana::rc
