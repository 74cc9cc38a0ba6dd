#include "kestrum/config/ini.h"

#include <vector>

#include "platform/text.h"

namespace kestrum {

using platform::Errorf;
using platform::ToLower;
using platform::TrimSpace;

namespace {

constexpr std::string_view defaultSection = "default";
// Bounds on reference replacing, so that references that refer to each other,
// or that double a value key after key, end quickly with an error instead of
// growing without limit.
constexpr int maxReplaceRounds = 99;
constexpr size_t maxExpandedSize = size_t(1) << 20;   // one value
constexpr size_t maxExpandedTotal = size_t(16) << 20;  // all values of the file
// Error texts quote at most this much of a line: the line may be huge, binary
// or a password.
constexpr size_t maxQuotedBytes = 40;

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

std::string_view trimLeft(std::string_view s) {
    std::string_view t = TrimSpace(s);
    return s.substr(t.empty() ? s.size() : static_cast<size_t>(t.data() - s.data()));
}

bool enclosedIn(std::string_view v, char q) {
    return v.size() >= 2 && v.front() == q && v.back() == q && v.substr(1, v.size() - 2).find(q) == std::string_view::npos;
}

// The start of a text for an error message: quoted with escapes, cut at a
// character boundary after at most maxQuotedBytes bytes and then followed by
// "...".
std::string quotedPrefix(std::string_view s) {
    if (s.size() <= maxQuotedBytes) return platform::Quote(s);
    size_t cut = maxQuotedBytes;
    // Step back over UTF-8 continuation bytes so that a character is not split.
    for (size_t back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++back) --cut;
    return platform::Quote(s.substr(0, cut)) + "...";
}

// A name with a control character is no name a user wrote: most likely the
// file is not a configuration file at all. Refused here so that such bytes
// never reach a message as they stand.
bool hasControlCharacter(std::string_view name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

using sectionMap = std::map<std::string, std::map<std::string, std::string>>;

// The first "%(" at or after from that forms "%(name)s" with a non-empty
// name: its position and length, or npos. The closing ")" found for one "%("
// is the first one for every later "%(" before it too, so the value is
// scanned once however many "%(" it holds.
std::pair<size_t, size_t> findReference(const std::string& value) {
    size_t close = std::string::npos;
    for (size_t pos = value.find("%("); pos != std::string::npos; pos = value.find("%(", pos + 1)) {
        if (close == std::string::npos || close < pos + 2) {
            close = value.find(')', pos + 2);
            if (close == std::string::npos) break;
        }
        if (close > pos + 2 && close + 1 < value.size() && value[close + 1] == 's') return {pos, close + 2 - pos};
    }
    return {std::string::npos, 0};
}

// Replaces %(name)s references; the first unresolved reference ends it. The
// value may grow to maxExpandedSize and to budget, what is left of the
// file's total; beyond either the key is refused.
platform::Result<std::string> expand(std::string value, const std::string& section, const std::string& key,
                                     const sectionMap& sections, size_t budget, std::string_view fileName) {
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
        auto [at, length] = findReference(value);
        if (at == std::string::npos) break;
        const std::string ref = value.substr(at, length);
        const std::string* target = lookup(ToLower(std::string_view(ref).substr(2, length - 4)));
        if (!target) break;
        std::string out(value, 0, at);
        size_t from = at;
        for (; at != std::string::npos; at = value.find(ref, from)) {
            out.append(value, from, at - from);
            out.append(*target);
            from = at + ref.size();
            if (out.size() > maxExpandedSize) {
                return Errorf("%s: the references in the value of %s.%s make it longer than 1 MiB", fileName,
                              section, key);
            }
            if (out.size() > budget) {
                return Errorf("%s: the references in the values make them longer than 16 MiB in all, at %s.%s",
                              fileName, section, key);
            }
        }
        out.append(value, from, std::string::npos);
        value = std::move(out);
    }
    if (value.size() > budget) {
        return Errorf("%s: the references in the values make them longer than 16 MiB in all, at %s.%s", fileName,
                      section, key);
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
        return Errorf("%s:%d: %s: %s", name, line + 1, what, quotedPrefix(TrimSpace(content)));
    };

    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view t = TrimSpace(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;

        if (t[0] == '[') {
            size_t close = t.rfind(']');
            if (close == std::string_view::npos) return fail(i, "unclosed section", t);
            std::string_view sname = TrimSpace(t.substr(1, close - 1));
            if (sname.empty()) return fail(i, "empty section name", t);
            if (hasControlCharacter(sname)) return fail(i, "control character in section name", t);
            section = ToLower(sname);
            sections[section];
            continue;
        }

        size_t delim = t.find_first_of("=:");
        if (delim == std::string_view::npos) return fail(i, "key-value delimiter not found", t);
        std::string key = ToLower(TrimSpace(t.substr(0, delim)));
        if (key.empty()) return fail(i, "empty key name", t);
        if (hasControlCharacter(key)) return fail(i, "control character in key name", t);

        // The value as written, blanks before it dropped; the trailing blanks
        // stay for a literal that spans lines.
        size_t keyEnd = static_cast<size_t>(t.data() - line.data()) + delim + 1;
        std::string_view raw = trimLeft(line.substr(keyEnd));

        std::string value;
        std::string_view quote;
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
            while (!v.empty() && v.back() == '\\') {
                v.pop_back();
                if (i + 1 >= lines.size()) break;
                std::string_view next = TrimSpace(lines[i + 1]);
                if (next.empty()) break;
                ++i;
                v.append(next);
            }
            if (size_t cut = v.find_first_of("#;"); cut != std::string::npos) v = std::string(TrimSpace(v.substr(0, cut)));
            if (enclosedIn(v, '"') || enclosedIn(v, '\'')) v = v.substr(1, v.size() - 2);
            value = std::move(v);
        }
        sections[section][key] = std::move(value);
    }

    std::map<std::string, std::string> out;
    size_t total = 0;
    for (const auto& [sname, keys] : sections) {
        for (const auto& [key, value] : keys) {
            auto expanded = expand(value, sname, key, sections, maxExpandedTotal - total, name);
            if (!expanded.ok()) return expanded.error();
            total += expanded->size();
            out[sname + "." + key] = std::move(expanded.value());
        }
    }
    return out;
}

}  // namespace kestrum
