/*
 * Tests the option parser through a helper that registers one text option, one switch and one
 * repeatable option whose setter checks its value. The helper reports the parsed values, the
 * positional arguments and the error text. The cases cover the value forms, repetition, the end of
 * the options, help requests and the wording of each kind of error.
 */
#include "kestrum/config/cli.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace kestrum {
namespace {

struct parsed {
    // Starts with a value that is not empty, so the tests can see whether the option set it. For
    // example, "--config" followed by an empty argument leaves it empty.
    std::string config = "default.cfg";
    bool list = false;
    std::vector<std::string> sets;
    std::vector<std::string> positional;
    std::string err;  // empty when none; "HELP" for the help request
};

parsed parse(const std::vector<std::string>& args) {
    parsed p;
    flagSet fs;
    fs.String("config", &p.config);
    fs.Bool("list-versions", &p.list);
    // Refuses a value without "=". The parser wraps this setter error as "invalid value ... for
    // flag --set: needs =".
    fs.Var("set", [&](std::string_view v) -> platform::Error {
        if (v.find('=') == std::string_view::npos) return platform::New("needs =");
        p.sets.emplace_back(v);
        return platform::Error();
    });
    platform::Error err = fs.Parse(args);
    // The help request is matched by comparing with errFlagHelp, not by its message text.
    if (err == errFlagHelp) {
        p.err = "HELP";
    } else if (err) {
        p.err = err.Message();
    }
    // After an error Parse returns before storing the positional arguments, so this list is empty
    // in that case.
    p.positional = fs.Args();
    return p;
}

TEST(FlagSet, ValuesAndSwitches) {
    struct tc {
        std::vector<std::string> args;
        std::string config;
        bool list;
        std::vector<std::string> sets;
        std::vector<std::string> positional;
    };
    // For a repeated text option the last value wins, while each --set value is kept in order. The
    // case --list-versions=T shows that the switch takes any boolean text that ParseBool accepts.
    const tc cases[] = {
        {{}, "default.cfg", false, {}, {}},
        {{"--config", "a.cfg"}, "a.cfg", false, {}, {}},
        {{"-config=a.cfg"}, "a.cfg", false, {}, {}},
        {{"--config=a=b.cfg"}, "a=b.cfg", false, {}, {}},
        // The next argument is the value even when it looks like an option.
        {{"--config", "--list-versions"}, "--list-versions", false, {}, {}},
        {{"--config", "a.cfg", "--config", "b.cfg"}, "b.cfg", false, {}, {}},
        {{"--set", "a.b=1", "-set=c.d=2"}, "default.cfg", false, {"a.b=1", "c.d=2"}, {}},
        {{"--list-versions"}, "default.cfg", true, {}, {}},
        {{"-list-versions=true", "--list-versions=false"}, "default.cfg", false, {}, {}},
        {{"--list-versions=T"}, "default.cfg", true, {}, {}},
        // A switch never takes the next argument.
        {{"--list-versions", "false"}, "default.cfg", true, {}, {"false"}},
        {{"--", "--config", "x"}, "default.cfg", false, {}, {"--config", "x"}},
        {{"-", "--config", "x"}, "default.cfg", false, {}, {"-", "--config", "x"}},
        {{"file", "--list-versions"}, "default.cfg", false, {}, {"file", "--list-versions"}},
        {{"--config", ""}, "", false, {}, {}},
    };
    for (const tc& c : cases) {
        parsed p = parse(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.config, c.config);
        EXPECT_EQ(p.list, c.list);
        EXPECT_EQ(p.sets, c.sets);
        EXPECT_EQ(p.positional, c.positional);
    }
}

TEST(FlagSet, ErrorsAndHelp) {
    struct tc {
        std::vector<std::string> args;
        std::string err;
    };
    // Each error case expects exactly the first problem met while walking the arguments from left
    // to right, with the option written with as many hyphens as it was given.
    const tc cases[] = {
        {{"-h"}, "HELP"},
        {{"--help"}, "HELP"},
        {{"-help"}, "HELP"},
        {{"--h=1"}, "HELP"},
        {{"--config", "a.cfg", "-h"}, "HELP"},
        // The first problem wins: an unknown option before the help option.
        {{"--colour", "-h"}, "flag provided but not defined: --colour"},
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--config"}, "flag needs an argument: --config"},
        {{"--list-versions=maybe"}, "invalid boolean value \"maybe\" for --list-versions: parsing \"maybe\": invalid syntax"},
        {{"--list-versions="}, "invalid boolean value \"\" for --list-versions: parsing \"\": invalid syntax"},
        {{"--set", "novalue"}, "invalid value \"novalue\" for flag --set: needs ="},
        {{"---config=x"}, "bad flag syntax: ---config=x"},
        {{"-=x"}, "bad flag syntax: -=x"},
    };
    for (const tc& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parse(c.args).err, c.err);
    }
}

}  // namespace
}  // namespace kestrum
