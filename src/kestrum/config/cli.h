// The command-line parser.
//
// Options begin with one or two hyphens. A text option takes its value after
// "=" in the same argument or from the next argument; a switch takes no
// separate argument but may be written with "=true" or "=false" (any boolean
// text) attached. A repeated option is set again each time it appears.
// Parsing stops at the first argument that is not an option ("-" alone is
// not one), or after "--" alone; the rest are the positional arguments. The
// undefined option names h and help are a help request. The parser writes
// nothing; it returns its error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kestrum {

// Returned by flagSet::Parse for -h, --h, -help or --help.
extern const platform::Error errFlagHelp;

class flagSet {
public:
    // Receives an option's value; an error refuses it.
    using setter = std::function<platform::Error(std::string_view value)>;

    // A text option; the target keeps its current value until the option
    // appears.
    void String(std::string name, std::string* target);
    // A switch; the target keeps its current value until the option appears.
    void Bool(std::string name, bool* target);
    // A text option whose every occurrence is handed to set, in order.
    void Var(std::string name, setter set);

    // Parses the arguments after the program path. Returns errFlagHelp for a
    // help request, another error for bad syntax, an unknown option, a
    // missing value or a refused value; nothing on success.
    platform::Error Parse(const std::vector<std::string>& args);

    // The positional arguments left after parsing.
    const std::vector<std::string>& Args() const { return positional_; }

private:
    struct flag {
        std::string name;
        bool isBool = false;
        setter set;
    };
    const flag* find(std::string_view name) const;

    std::vector<flag> flags_;
    std::vector<std::string> positional_;
};

}  // namespace kestrum
