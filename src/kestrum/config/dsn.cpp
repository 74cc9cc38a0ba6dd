#include "kestrum/config/dsn.h"

#include <string_view>
#include <vector>

namespace kestrum {

namespace {

// An ODBC attribute value as one value: one that holds ";", "{" or "}", or
// starts or ends with a blank, goes in braces with every "}" doubled, so
// that a password such as "Top;Secret" cannot add attributes of its own.
// Other values are written as they are.
std::string odbcValue(const std::string& value) {
    const bool plain = value.find_first_of(";{}") == std::string::npos && value.front() != ' ' && value.back() != ' ';
    if (plain) return value;
    std::string out = "{";
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

// Collects "key=value" parts, skipping empty values, joined by ";".
class dsnParts {
public:
    void add(const std::string& key, const std::string& value) {
        if (!value.empty()) parts_.push_back(key + "=" + odbcValue(value));
    }
    void addRaw(const std::string& part) { parts_.push_back(part); }
    std::string String() const {
        std::string out;
        for (size_t i = 0; i < parts_.size(); ++i) {
            if (i) out += ';';
            out += parts_[i];
        }
        return out;
    }

private:
    std::vector<std::string> parts_;
};

// The MySQL driver takes the database name at the last "/" of its
// connection string, since the password before it may hold any character;
// so every "/" after the database name, as in the zone of
// loc=Europe/Amsterdam, is written "%2F", which the driver decodes in option
// values. Nothing else is escaped: options that the user wrote with escapes
// of their own keep their meaning.
std::string slashesEscaped(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (ch == '/') out += "%2F";
        else out += ch;
    }
    return out;
}

// The database name as the MySQL driver reads it back: it takes the name
// after the last "/" up to the first "?" and percent-decodes it, so each of
// "%", "/" and "?" is written escaped, and so is "@", which would otherwise
// stretch the log's mask of the password over the address and the name.
// "sales%2024" is then opened as itself, not as "sales 24".
std::string databaseNameEscaped(std::string_view name) {
    std::string out;
    for (char ch : name) {
        switch (ch) {
            case '%': out += "%25"; break;
            case '/': out += "%2F"; break;
            case '?': out += "%3F"; break;
            case '@': out += "%40"; break;
            default: out += ch;
        }
    }
    return out;
}

}  // namespace

std::string mssqlBuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>&) {
    dsnParts parts;
    parts.add("dsn", c.ODBC);
    parts.add("uid", c.Username);
    parts.add("pwd", c.Password);
    parts.add("database", c.Database);
    parts.add("server", c.Hostname);
    parts.add("port", c.Port);
    if (!c.Options.empty()) parts.addRaw(c.Options);
    return parts.String();
}

std::string mysqlBuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>& zone) {
    std::string dsn = c.Username + ":" + c.Password + "@";
    if (!c.Hostname.empty() && !c.Port.empty()) dsn += "tcp(" + c.Hostname + ":" + c.Port + ")";
    dsn += "/" + databaseNameEscaped(c.Database);
    if (zone || !c.Options.empty()) {
        dsn += "?";
        if (zone) dsn += "loc=" + slashesEscaped(zone->Name());
        if (zone && !c.Options.empty()) dsn += "&";
        dsn += slashesEscaped(c.Options);
    }
    return dsn;
}

std::string sqlite3BuildDSN(const DatabaseConfig& c, const std::optional<platform::Zone>&) {
    std::string dsn = c.Database + ".db";
    if (c.Options.empty()) return dsn + "?cache=shared";
    dsn += "?" + c.Options;
    if (c.Options.find("cache") == std::string::npos) dsn += "&cache=shared";
    return dsn;
}

}  // namespace kestrum
