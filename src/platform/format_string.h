// The format string of Sprintf and Errorf, checked while compiling: a literal
// whose verbs ask for more or fewer arguments than the call passes, or that
// ends inside a verb, does not compile. A wrong count would otherwise show
// only when the line runs, as "%!v(MISSING)" or a lost argument, and often on
// an error path that nothing else reaches.
//
// The count follows the verbs of platform/text.h: every verb takes one
// argument but %% (with whatever flags, width or precision), which takes
// none. A format that is known only at run time cannot be checked: it goes
// through SprintfArgs or ErrorfArgs, which render a mismatch in the text.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace platform {

namespace format_check {

// Not constexpr on purpose: a constant evaluation that reaches one of these
// stops with an error that names the fault.
void verbs_and_arguments_differ_in_number();
void format_ends_inside_a_verb();

constexpr bool isFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '0' || c == '#'; }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

// How many arguments the verbs of format take; -1 when it ends inside a
// verb.
constexpr long argumentsTaken(std::string_view format) {
    long taken = 0;
    size_t i = 0;
    while (i < format.size()) {
        if (format[i++] != '%') continue;
        while (i < format.size() && isFlag(format[i])) ++i;
        while (i < format.size() && isDigit(format[i])) ++i;
        if (i < format.size() && format[i] == '.') {
            ++i;
            while (i < format.size() && isDigit(format[i])) ++i;
        }
        if (i >= format.size()) return -1;
        if (format[i++] != '%') ++taken;
    }
    return taken;
}

}  // namespace format_check

// A format text checked against the number of arguments, Args. Built only
// from a constant (a literal); use FormatString<Args...> as the parameter
// type, which leaves Args to be deduced from the arguments alone.
template <class... Args>
class CheckedFormat {
public:
    template <class Text>
        requires std::is_convertible_v<const Text&, std::string_view>
    consteval CheckedFormat(const Text& text) : text_(text) {
        long taken = format_check::argumentsTaken(text_);
        if (taken < 0) format_check::format_ends_inside_a_verb();
        if (taken != static_cast<long>(sizeof...(Args))) format_check::verbs_and_arguments_differ_in_number();
    }

    std::string_view Text() const { return text_; }

private:
    std::string_view text_;
};

template <class... Args>
using FormatString = CheckedFormat<std::type_identity_t<Args>...>;

}  // namespace platform
