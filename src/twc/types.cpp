#include "twc/types.h"

#include <sstream>

#include "platform/text.h"
#include "twc/json_decode.h"

namespace twc {

using platform::Error;
using platform::Errorf;

namespace {

const char* kindName(const json& v) {
    switch (v.type()) {
        case json::value_t::string: return "string";
        case json::value_t::boolean: return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "number";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        default: return "value";
    }
}

Error typeError(const json& v, std::string_view member, std::string_view type) {
    return Errorf("json: cannot unmarshal %s into member %q of type %s", kindName(v), member, type);
}

}  // namespace

Error jsonError(const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, ..." -> the part after the tag.
    size_t close = msg.find("] ");
    if (msg.rfind("[json.exception.", 0) == 0 && close != std::string::npos) msg = msg.substr(close + 2);
    return platform::New("json: " + msg);
}

Error decodeJSONValues(platform::io::Reader& r, const std::function<Error(const json&)>& fn) {
    auto all = platform::io::ReadAll(r);
    if (!all.ok()) return all.error();
    const std::string& text = *all;
    std::istringstream in(text);
    for (;;) {
        int c;
        while ((c = in.peek()) != EOF && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) in.get();
        if (c == EOF) return Error();
        json v;
        try {
            in >> v;
        } catch (const nlohmann::json::exception& e) {
            return jsonError(e);
        }
        if (Error e = fn(v)) return e;
    }
}

Error forEachMember(const json& doc, std::string_view target,
                    const std::function<Error(const std::string&, const json&)>& fn) {
    if (doc.is_null()) return Error();
    if (!doc.is_object()) return Errorf("json: cannot unmarshal %s into a value of type %s", kindName(doc), target);
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (Error e = fn(platform::ToLower(it.key()), it.value())) return e;
    }
    return Error();
}

Error decodeString(const json& v, std::string_view member, std::string& out) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return typeError(v, member, "string");
    out = v.get<std::string>();
    return Error();
}

Error decodeOptString(const json& v, std::string_view member, std::optional<std::string>& out) {
    if (v.is_null()) return Error();
    if (!v.is_string()) return typeError(v, member, "string");
    out = v.get<std::string>();
    return Error();
}

Error decodeOptBool(const json& v, std::string_view member, std::optional<bool>& out) {
    if (v.is_null()) return Error();
    if (!v.is_boolean()) return typeError(v, member, "bool");
    out = v.get<bool>();
    return Error();
}

Error decodeStringList(const json& v, std::string_view member, std::vector<std::string>& out) {
    if (v.is_null()) {
        out.clear();
        return Error();
    }
    if (!v.is_array()) return typeError(v, member, "list of strings");
    std::vector<std::string> list;
    for (const auto& item : v) {
        std::string s;
        if (Error e = decodeString(item, member, s)) return e;
        list.push_back(std::move(s));
    }
    out = std::move(list);
    return Error();
}

Error DecodeJSON(const json& doc, Field& out) {
    return forEachMember(doc, "Field", [&](const std::string& k, const json& v) -> Error {
        if (k == "name") return decodeString(v, "name", out.Name);
        if (k == "type") return decodeString(v, "type", out.Type);
        return Error();
    });
}

Error DecodeJSON(const json& doc, Resource& out) {
    return forEachMember(doc, "Resource", [&](const std::string& k, const json& v) -> Error {
        if (k == "version") return decodeString(v, "version", out.Version);
        if (k == "table") return decodeString(v, "table", out.Table);
        if (k == "capabilities") return decodeStringList(v, "capabilities", out.Capabilities);
        if (k == "keys") return decodeStringList(v, "keys", out.KeyFields);
        if (k == "structure") {
            if (v.is_null()) {
                out.Fields.clear();
                return Error();
            }
            if (!v.is_array()) return typeError(v, "structure", "list of fields");
            std::vector<Field> fields;
            for (const auto& item : v) {
                Field f;
                if (Error e = DecodeJSON(item, f)) return e;
                fields.push_back(std::move(f));
            }
            out.Fields = std::move(fields);
        }
        return Error();
    });
}

Error DecodeJSON(const json& doc, SchemaVersion& out) {
    return forEachMember(doc, "SchemaVersion", [&](const std::string& k, const json& v) -> Error {
        if (k == "version") return decodeString(v, "version", out.Version);
        if (k == "releasedat") return decodeString(v, "releasedAt", out.ReleasedAt);
        return Error();
    });
}

Error DecodeJSON(const json& doc, ServerVersion& out) {
    return forEachMember(doc, "ServerVersion", [&](const std::string& k, const json& v) -> Error {
        if (k == "version") return decodeString(v, "version", out.Version);
        return Error();
    });
}

}  // namespace twc
