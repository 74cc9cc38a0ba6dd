/*
 * Turns INI-style text into one flat map from "section.key" to value, with section and key names
 * lower-cased. A first pass walks the lines, tracking the current section, and stops at the first
 * malformed line with "name:line: what: content". A second pass replaces %(name)s references in
 * each stored value from its own section or "default".
 */
#include "kestrum/startup/ini.h"

#include <vector>

#include "platform/text.h"

namespace kestrum {

using platform::Errorf;
using platform::ToLower;
using platform::TrimSpace;

namespace {

// Keys before any header belong here, and references that miss in their own section fall back to
// it.
constexpr std::string_view defaultSection = "default";
// Bounds on reference replacing, so that references that refer to each other
// end instead of growing without limit.
constexpr int maxReplaceRounds = 99;
// 1 MiB: a round whose result would be longer stops replacing and keeps the previous value.
constexpr size_t maxExpandedSize = 1 << 20;

// Drops one "\r" per line, so CRLF text works; a final newline adds no empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// Drops leading blanks only; all-blank input gives an empty view.
std::string_view trimLeft(std::string_view s) {
    std::string_view t = TrimSpace(s);
    return s.substr(t.empty() ? s.size() : static_cast<size_t>(t.data() - s.data()));
}

// True only for the quote at both ends and nowhere between, so a value with a third quote inside
// stays as written.
bool enclosedIn(std::string_view v, char q) {
    return v.size() >= 2 && v.front() == q && v.back() == q && v.substr(1, v.size() - 2).find(q) == std::string_view::npos;
}

using sectionMap = std::map<std::string, std::map<std::string, std::string>>;

// Replaces %(name)s references, first unresolved reference ends it.
std::string expand(std::string value, const std::string& section, const std::string& key, const sectionMap& sections) {
    // Searches the value's own section, then "default"; a key naming itself in its own section
    // gets no match even if "default" has that name.
    auto lookup = [&](const std::string& name) -> const std::string* {
        for (const std::string& s : {section, std::string(defaultSection)}) {
            auto sit = sections.find(s);
            if (sit == sections.end()) continue;
            auto kit = sit->second.find(name);
            if (kit == sit->second.end()) continue;
            if (s == section && name == key) return nullptr;  // a key never refers to itself
            return &kit->second;
        }
        return nullptr;
    };
    for (int round = 0; round < maxReplaceRounds; ++round) {
        // The first "%(" that forms "%(name)s" with a non-empty name.
        std::string ref, name;
        // Example "%(h) %()s": the first "%(" is followed by ") " not ")s" and the second has an
        // empty name, so ref stays empty and replacing ends.
        for (size_t pos = value.find("%("); pos != std::string::npos; pos = value.find("%(", pos + 1)) {
            size_t close = value.find(')', pos + 2);
            if (close == std::string::npos) break;
            if (close > pos + 2 && close + 1 < value.size() && value[close + 1] == 's') {
                ref = value.substr(pos, close + 2 - pos);
                name = value.substr(pos + 2, close - pos - 2);
                break;
            }
        }
        if (ref.empty()) break;
        const std::string* target = lookup(ToLower(name));
        // An unknown name ends all replacing, so later valid references in the same value stay
        // too.
        if (!target) break;
        std::string out;
        size_t from = 0;
        // Replaces each occurrence of ref's exact text; other spellings wait for a later round.
        for (size_t at = value.find(ref); at != std::string::npos; at = value.find(ref, from)) {
            out.append(value, from, at - from);
            out.append(*target);
            from = at + ref.size();
        }
        out.append(value, from, std::string::npos);
        // Section values stay raw, so x = %(y)s%(y)s with y = %(x)s%(x)s doubles from 10
        // characters each round and passes the cap in round 17, stopping at 655360.
        if (out.size() > maxExpandedSize) break;
        value = std::move(out);
    }
    return value;
}

}  // namespace

platform::Result<std::map<std::string, std::string>> parseINI(std::string_view text, std::string_view name) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::string_view> lines = splitLines(text);

    sectionMap sections;
    std::string section(defaultSection);
    auto fail = [&](size_t line, std::string_view what, std::string_view content) {
        return Errorf("%s:%d: %s: %s", name, line + 1, what, TrimSpace(content));
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view t = TrimSpace(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;

        if (t[0] == '[') {
            // The last "]" closes the header, so text after it such as a comment is ignored.
            size_t close = t.rfind(']');
            if (close == std::string_view::npos) return fail(i, "unclosed section", t);
            std::string_view sname = TrimSpace(t.substr(1, close - 1));
            if (sname.empty()) return fail(i, "empty section name", t);
            section = ToLower(sname);
            sections[section];
            continue;
        }

        // Whichever of "=" and ":" comes first splits the line, so the value may contain the
        // other.
        size_t delim = t.find_first_of("=:");
        if (delim == std::string_view::npos) return fail(i, "key-value delimiter not found", t);
        std::string key = ToLower(TrimSpace(t.substr(0, delim)));
        if (key.empty()) return fail(i, "empty key name", t);

        // The value as written, blanks before it dropped; the trailing blanks
        // stay for a literal that spans lines.
        size_t keyEnd = static_cast<size_t>(t.data() - line.data()) + delim + 1;
        std::string_view raw = trimLeft(line.substr(keyEnd));

        std::string value;
        std::string_view quote;
        // Triple quotes are checked before the back-quote; either opens a literal in which comment
        // marks and quotes are kept.
        if (raw.size() >= 3 && raw.substr(0, 3) == "\"\"\"") {
            quote = "\"\"\"";
        } else if (!raw.empty() && raw[0] == '`') {
            quote = "`";
        }

        if (!quote.empty()) {
            std::string_view rest = raw.substr(quote.size());
            if (size_t end = rest.rfind(quote); end != std::string_view::npos) {
                value = std::string(rest.substr(0, end));
            } else {
                // Later lines are taken untrimmed and joined with "\n" until one holds the closing
                // quote.
                size_t start = i;
                value = std::string(rest) + "\n";
                bool closed = false;
                while (++i < lines.size()) {
                    std::string_view next = lines[i];
                    if (size_t end = next.rfind(quote); end != std::string_view::npos) {
                        value.append(next.substr(0, end));
                        closed = true;
                        break;
                    }
                    value.append(next);
                    value.push_back('\n');
                }
                // Name the key, not the line: the value may be a password.
                if (!closed) return fail(start, "missing closing quote of value", key);
            }
        } else {
            std::string v(TrimSpace(raw));
            // The backslash is dropped and the next line, trimmed, is appended with no separator;
            // a blank line or the end of text stops it.
            while (!v.empty() && v.back() == '\\') {
                v.pop_back();
                if (i + 1 >= lines.size()) break;
                std::string_view next = TrimSpace(lines[i + 1]);
                if (next.empty()) break;
                ++i;
                v.append(next);
            }
            // Runs after continuation but before quote removal, so x = "a#b" yields "a with its
            // quote.
            if (size_t cut = v.find_first_of("#;"); cut != std::string::npos) v = std::string(TrimSpace(v.substr(0, cut)));
            if (enclosedIn(v, '"') || enclosedIn(v, '\'')) v = v.substr(1, v.size() - 2);
            value = std::move(v);
        }
        sections[section][key] = std::move(value);
    }

    std::map<std::string, std::string> out;
    for (const auto& [sname, keys] : sections) {
        for (const auto& [key, value] : keys) {
            out[sname + "." + key] = expand(value, sname, key, sections);
        }
    }
    return out;
}

}  // namespace kestrum
