#include "twc/objp.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <system_error>

#include "platform/log.h"
#include "platform/text.h"

namespace twc {

using platform::Error;
using platform::json::Kind;
using platform::json::Token;

namespace {

// The bytes of a "string" value that the parse holds: enough to cut it at
// kStringLimit on a character boundary, whatever the whole value's length.
constexpr size_t kStringKept = 4 * kStringLimit;

// The label of a member's JSON kind in conversion errors.
std::string_view kindLabel(Kind k) {
    switch (k) {
        case Kind::String: return "string";
        case Kind::Number: return "number";
        case Kind::True:
        case Kind::False: return "bool";
        case Kind::BeginObject: return "object";
        case Kind::BeginArray: return "array";
        default: return "null";
    }
}

// Byte equality of two texts of the same length n, without a library call
// for the short names that fields have.
inline bool sameBytes(const char* a, const char* b, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&a1, a + n - 8, 8);
        std::memcpy(&b1, b + n - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (n < 8) {
        for (size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    return std::memcmp(a, b, n) == 0;
}

}  // namespace

void renderValue(const platform::json::Value& v, std::string& out) {
    switch (v.kind) {
        case Kind::BeginObject: {
            // Members by name in byte order; of equal names the later counts.
            std::vector<size_t> order(v.names.size());
            std::iota(order.begin(), order.end(), size_t{0});
            std::stable_sort(order.begin(), order.end(),
                             [&](size_t a, size_t b) { return v.names[a] < v.names[b]; });
            out += "map[";
            bool first = true;
            for (size_t i = 0; i < order.size(); ++i) {
                size_t m = order[i];
                if (i + 1 < order.size() && v.names[order[i + 1]] == v.names[m]) continue;
                if (!first) out += ' ';
                first = false;
                out += v.names[m];
                out += ':';
                renderValue(v.items[m], out);
            }
            out += ']';
            return;
        }
        case Kind::BeginArray:
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i > 0) out += ' ';
                renderValue(v.items[i], out);
            }
            out += ']';
            return;
        case Kind::String:
        case Kind::Number: out += v.text; return;
        case Kind::True: out += "true"; return;
        case Kind::False: out += "false"; return;
        default: out += "<nil>"; return;
    }
}

objectParser::objectParser(platform::io::Reader& reader, const platform::Zone* zone, const Resource& resource)
    : tok_(reader), zone_(zone), resource_(resource) {
    const auto& fields = resource_.Fields;
    types_.reserve(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const DataType* t = &DataTypeFor(fields[i].Type.Raw());
        types_.push_back(t);
        isString_.push_back(t->Type() == "string");
        keep_.push_back(isString_.back() ? kStringKept : 0);
        index_[fields[i].Name.Raw()] = static_cast<int>(i);  // a later field of the same name wins
    }
    // A member name is kept only as far as it can still match a field: one
    // cut at a byte past the longest field name is longer than every field
    // name, so it matches none, and an unknown name of any length costs no
    // memory.
    size_t longest = 0;
    for (const auto& f : fields) longest = std::max(longest, f.Name.Raw().size());
    nameKeep_ = longest + 1;
    tok_.LimitNames(nameKeep_);
    owner_.resize(fields.size());
    for (const auto& [name, i] : index_) owner_[static_cast<size_t>(i)] = 1;
    slots_.resize(fields.size());
    length_.resize(fields.size());
}

size_t objectParser::heldBytes() const {
    size_t n = tok_.HeldBytes();
    for (const auto& s : slots_) n += s.text.capacity();
    return n;
}

inline int objectParser::lookup(std::string_view name, size_t expect) const {
    // Records usually list their members in field order: try the next field first.
    const auto& fields = resource_.Fields;
    if (expect < fields.size() && owner_[expect]) {
        const std::string& want = fields[expect].Name.Raw();
        if (want.size() == name.size() && sameBytes(want.data(), name.data(), name.size())) {
            return static_cast<int>(expect);
        }
    }
    return lookupByName(name);
}

int objectParser::lookupByName(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? -1 : it->second;
}

Error objectParser::next(Object& out, bool& got) {
    got = false;
    int64_t start = tok_.InputOffset();
    Kind k;
    Error e = tok_.Peek(k);
    if (e) return e == platform::io::ErrEOF ? Error() : e;
    if (k != Kind::BeginObject && k != Kind::Null) {
        int64_t at = tok_.InputOffset();
        // Read whole for its syntax, but nothing of it is kept: a top-level
        // text or array of any size is refused without being held.
        if ((e = tok_.Skip(platform::json::Tokenizer::kMaxDepth))) return e;
        return platform::MakeError<platform::json::TypeError>(std::string(platform::json::KindName(k)), "object",
                                                              at);
    }
    Token t;
    if ((e = tok_.Next(t))) return e;
    for (auto& s : slots_) s.kind = Kind::None;
    if (k == Kind::BeginObject) {
        size_t expect = 0;
        // Each call's error is its own variable: a fresh one costs less than
        // assigning over the last.
        for (;;) {
            if (Error err = tok_.Next(t)) return err;
            if (t.kind == Kind::EndObject) break;
            int idx = lookup(t.text, expect);
            if (idx < 0) {
                if (Error err = tok_.Skip()) return err;
                continue;
            }
            expect = static_cast<size_t>(idx) + 1;
            fieldValue& slot = slots_[static_cast<size_t>(idx)];
            if (Error err = tok_.Peek(k)) return err;
            if (k == Kind::BeginObject || k == Kind::BeginArray) {
                // Decoded whole, the names of its members too.
                tok_.LimitText(0);
                tok_.LimitNames(0);
                if (Error err = tok_.ReadValue(slot.complex)) return err;
                tok_.LimitNames(nameKeep_);
                slot.text.clear();
                renderValue(slot.complex, slot.text);
                length_[static_cast<size_t>(idx)] = slot.text.size();
            } else {
                tok_.LimitText(keep_[static_cast<size_t>(idx)]);
                if (Error err = tok_.Next(t)) return err;
                // clear and append: the token never overlaps the slot, so the
                // overlap checks of assign are wasted on every field.
                slot.text.clear();
                slot.text.append(t.text);
                if (t.text.size() > kStringLimit) length_[static_cast<size_t>(idx)] = tok_.TextLength(t.text);
            }
            slot.kind = k;
        }
    }
    out.DecodedBytes = tok_.InputOffset() - start;
    build(out);
    got = true;
    return Error();
}

void objectParser::build(Object& out) {
    const auto& fields = resource_.Fields;
    const size_t n = fields.size();
    // Values are written in place, so that the storage of a reused record
    // (a text's buffer) serves again; a failed member takes no place.
    auto& values = out.Values;
    if (values.size() < n) {
        values.reserve(n);
        values.resize(n);
    }
    out.Errors.clear();
    out.WarningCount = 0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        fieldValue& slot = slots_[i];
        if (slot.kind == Kind::None || slot.kind == Kind::Null) {
            values[k++] = std::monostate();
            continue;
        }
        if (isString_[i] && slot.text.size() > kStringLimit) {
            ++out.WarningCount;
            platform::log::Printf(
                "WARNING: %s.%s exceeds the 255-byte string limit (%d bytes); truncating at a UTF-8 character "
                "boundary",
                resource_.Table, fields[i].Name, length_[i]);
        }
        if (Error err = types_[i]->convert(slot.text, zone_, values[k])) {
            // The value is the server's and of any size: shown on one line
            // and cut, like the copy of it the conversion's error quotes.
            out.Errors.push_back(platform::New(platform::Sprintf(
                "could not convert %s to %s (%s.%s#%s): %s", platform::ShowOutside(slot.text), fields[i].Type,
                resource_.Table, fields[i].Name, kindLabel(slot.kind), err.Message())));
        } else {
            ++k;
        }
    }
    if (k < values.size()) values.resize(k);
}

Error parseObjectStream(platform::io::Reader& reader, ObjectQueue& queue, const platform::Zone* zone,
                        const Resource& resource) {
    Error err;
    {
        objectParser parser(reader, zone, resource);
        Object obj;  // swapped through the queue, so its storage is reused
        for (;;) {
            bool got = false;
            err = parser.next(obj, got);
            if (err || !got) break;
            if (!queue.SendRecycling(obj)) break;
        }
    }
    if (platform::Is(err, platform::io::ErrUnexpectedEOF)) err = platform::io::ErrUnexpectedEOF;
    queue.Close();
    return err;
}

ParseResult ParseObjectStream(platform::io::Reader& reader, std::optional<platform::Zone> zone, Resource resource) {
    ParseResult r;
    r.Objects = std::make_shared<ObjectQueue>(kObjectQueueCapacity);
    r.state_ = std::make_shared<ParseResult::shared>();
    try {
        r.wg_ = std::thread([&reader, zone = std::move(zone), resource = std::move(resource), queue = r.Objects,
                             state = r.state_]() {
            Error err = parseObjectStream(reader, *queue, zone ? &*zone : nullptr, resource);
            state->err = err;
        });
    } catch (const std::system_error& e) {
        // No thread: the parse ends at once with that error.
        r.state_->err = platform::Errorf("start record parser: %s", e.what());
        r.Objects->Close();
    }
    return r;
}

ParseResult::ParseResult(ParseResult&& o) noexcept
    : Objects(std::move(o.Objects)), state_(std::move(o.state_)), wg_(std::move(o.wg_)) {}

ParseResult& ParseResult::operator=(ParseResult&& o) noexcept {
    if (this != &o) {
        finish();
        Objects = std::move(o.Objects);
        state_ = std::move(o.state_);
        wg_ = std::move(o.wg_);
    }
    return *this;
}

ParseResult::~ParseResult() { finish(); }

void ParseResult::finish() {
    if (!wg_.joinable()) return;
    // Nobody waited: take the remaining records so the task can end.
    while (Objects->Receive()) {
    }
    wg_.join();
}

Error ParseResult::Wait() {
    if (wg_.joinable()) wg_.join();
    return state_ ? state_->err : Error();
}

}  // namespace twc
