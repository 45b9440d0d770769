/*
 * Tests the handling that keeps remote-debugging switches away from the browser engine. A flag
 * string is split the way the engine splits it, and single arguments are judged as debugging
 * switches or not. A list is filtered into kept and doubtful arguments, and switches are removed
 * from both the environment variable and the argument vector. Split and join must round-trip, and
 * the filter is checked through split, filter and join together.
 */
#include "lib/debug_switches.h"

#include <gtest/gtest.h>

namespace brivana {
namespace {

TEST(DebuggingSwitches, FlagsSplitAsTheEngineSplitsThem) {
    // Runs of whitespace separate arguments. Quotes only group and are dropped wherever they
    // stand, so d"e f"g becomes "de fg". An empty pair of quotes yields no argument.
    EXPECT_EQ(splitChromiumFlags(R"(  --a  "--b c" d"e f"g --h="i j" "" )"),
              QStringList({"--a", "--b c", "de fg", "--h=i j"}));
    EXPECT_EQ(splitChromiumFlags(R"(--remote-"debugging"-port=1)"),
              QStringList({"--remote-debugging-port=1"}));
    // An unterminated quote runs to the end.
    EXPECT_EQ(splitChromiumFlags(R"(--a "--b c)"), QStringList({"--a", "--b c"}));
    const QStringList args{"--a", "--b c", "--h=i j\tk"};
    // A tab inside an argument has to survive join then split. Join must therefore protect
    // whitespace that split would otherwise cut at.
    EXPECT_EQ(splitChromiumFlags(joinChromiumFlags(args)), args);
}

// One or two leading dashes, any letter case and surrounding whitespace still make a switch. Three
// dashes, no dashes, bare dashes, or a switch name buried in another switch's value do not.
TEST(DebuggingSwitches, ReadAsChromiumReadsSwitches) {
    struct Case {
        const char* arg;
        bool isSwitch;
    } cases[] = {
        {"--remote-debugging-port=9222", true},
        {"-remote-debugging-port=9222", true},
        {"--REMOTE-Debugging-Port=9222", true},
        {"\t--remote-debugging-port=9222 ", true},
        {"--remote-debugging-port", true},
        {"--remote-debugging-pipe", true},
        {"--remote-debugging-address=0.0.0.0", true},
        {"--remote-debugging-socket-name=x", true},
        {"--remote-allow-origins=*", true},
        {"--auto-open-devtools-for-tabs", true},
        // Not switches Chromium knows by these names.
        {"---remote-debugging-port=9222", false},
        {"remote-debugging-port=9222", false},
        {"--js-flags=--remote-debugging-port=9222", false},
        {"--disable-gpu", false},
        {"--", false},
        {"-", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(isDebuggingSwitch(QString::fromUtf8(c.arg)), c.isSwitch);
    }
}

// Doubtful arguments mention a debugging switch name without being one. They stay in the kept list
// and are also reported. Expected kept text is shown after join, so "--lang=es ES" comes back
// quoted.
TEST(DebuggingSwitches, FilterRemovesSwitchesAndFlagsOtherMentions) {
    struct Case {
        const char* flags;
        const char* kept;
        QStringList doubtful;
    } cases[] = {
        {"--disable-gpu", "--disable-gpu", {}},
        {"--remote-debugging-port=9222", "", {}},
        {"--disable-gpu --remote-debugging-port=9222 --use-fake-device-for-media-stream",
         "--disable-gpu --use-fake-device-for-media-stream",
         {}},
        {"--remote-debugging-pipe --remote-allow-origins=* --auto-open-devtools-for-tabs "
         "--no-sandbox",
         "--no-sandbox",
         {}},
        {"  --disable-gpu   --remote-debugging-address=0.0.0.0 ", "--disable-gpu", {}},
        {"--disable-gpu -remote-debugging-port=9222", "--disable-gpu", {}},
        {R"(--disable-gpu "--remote-debugging-port=9222")", "--disable-gpu", {}},
        {R"(--Remote-"Debugging"-PORT=9222 "--lang=es ES")", R"("--lang=es ES")", {}},
        {"--disable-gpu ---remote-debugging-port=9222",
         "--disable-gpu ---remote-debugging-port=9222",
         {"---remote-debugging-port=9222"}},
        {R"("--js-flags=x --remote-debugging-port=9222")",
         R"("--js-flags=x --remote-debugging-port=9222")",
         {"--js-flags=x --remote-debugging-port=9222"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const SwitchFilter f = filterDebuggingSwitches(splitChromiumFlags(c.flags));
        EXPECT_EQ(joinChromiumFlags(f.kept), QString::fromUtf8(c.kept));
        EXPECT_EQ(f.doubtful, c.doubtful);
    }
}

TEST(DebuggingSwitches, RemovedFromTheVariableAndFromTheArguments) {
    // The variable holds one real switch, written with a single dash.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu  -remote-debugging-port=1");
    std::vector<QByteArray> args{"brivana", "--webEngineArgs", "--remote-debugging-port=2",
                                 "--disable-gpu", "--REMOTE-DEBUGGING-PIPE"};
    // Every argument removed here is a real switch, so nothing doubtful is returned.
    EXPECT_TRUE(removeDebuggingSwitches(args).isEmpty());
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), QByteArray("--disable-gpu"));
    // Only the two switches are taken out. The program name, --webEngineArgs and the other flags
    // stay in their order.
    EXPECT_EQ(args, (std::vector<QByteArray>{"brivana", "--webEngineArgs", "--disable-gpu"}));

    std::vector<QByteArray> doubtful{"brivana", "--webEngineArgs", "---remote-debugging-port=3"};
    // A doubtful argument stays in the vector and is returned so it can be reported.
    EXPECT_EQ(removeDebuggingSwitches(doubtful), QStringList({"---remote-debugging-port=3"}));
    // Unset so no later test sees the variable.
    qunsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
}

}  // namespace
}  // namespace brivana
