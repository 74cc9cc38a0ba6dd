/*
 * Implements the option parser. Each registration appends a named entry with a setter. Parse walks
 * the arguments from left to right, looks up each option and hands its value text to that option's
 * setter, stopping at the first argument that is not an option. Errors are returned as values and
 * end parsing at the first problem; options set before that point keep their new values.
 */
#include "kestrum/config/cli.h"

#include "platform/text.h"

namespace kestrum {

using platform::Error;
using platform::Errorf;

const Error errFlagHelp = platform::New("flag: help requested");

void flagSet::String(std::string name, std::string* target) {
    flags_.push_back({std::move(name), false, [target](std::string_view v) {
                          *target = std::string(v);
                          return Error();
                      }});
}

void flagSet::Bool(std::string name, bool* target) {
    flags_.push_back({std::move(name), true, [target](std::string_view v) -> Error {
                          auto b = platform::ParseBool(v);
                          if (!b.ok()) return b.error();
                          *target = b.value();
                          return Error();
                      }});
}

void flagSet::Var(std::string name, setter set) { flags_.push_back({std::move(name), false, std::move(set)}); }

// Linear search. When a name is registered twice, the first registration wins.
const flagSet::flag* flagSet::find(std::string_view name) const {
    for (const flag& f : flags_) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

Error flagSet::Parse(const std::vector<std::string>& args) {
    // Cleared first, so a second Parse does not keep the positional arguments of the first. After
    // an error, Parse returns before filling them again.
    positional_.clear();
    size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        // An empty argument, a lone "-" or any text that does not start with a hyphen ends the
        // options and stays positional.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t hyphens = 1;
        if (arg[1] == '-') {
            hyphens = 2;
            if (arg.size() == 2) {  // "--" ends the options
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(hyphens);
        // Refuses names that start with a third hyphen or with "=", such as "---config=x" and
        // "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: %s", arg);
        ++i;

        bool hasValue = false;
        std::string_view value;
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        std::string shown = std::string(hyphens, '-') + std::string(name);

        const flag* f = find(name);
        if (!f) {
            // Help is checked only for names that are not registered, and before any value is
            // looked at. So --h=1 is a help request, while an unknown option that comes earlier is
            // reported instead.
            if (name == "h" || name == "help") return errFlagHelp;
            return Errorf("flag provided but not defined: %s", shown);
        }
        if (f->isBool) {
            // Only a missing "=" gives true. An empty attached value goes to the setter and is
            // refused there.
            if (!hasValue) value = "true";
            if (Error err = f->set(value)) return Errorf("invalid boolean value %q for %s: %s", value, shown, err);
            continue;
        }
        if (!hasValue) {
            if (i >= args.size()) return Errorf("flag needs an argument: %s", shown);
            // A text option takes the next argument as its value even when that argument starts
            // with a hyphen.
            value = args[i++];
        }
        if (Error err = f->set(value)) return Errorf("invalid value %q for flag %s: %s", value, shown, err);
    }
    positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return Error();
}

}  // namespace kestrum
