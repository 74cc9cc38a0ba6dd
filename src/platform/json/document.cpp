#include "platform/json/document.h"

#include "platform/text.h"

namespace platform::json {

namespace {

// Reads a text held in memory.
class viewReader : public io::Reader {
public:
    explicit viewReader(std::string_view s) : s_(s) {}
    io::IOResult Read(char* buf, size_t len) override {
        if (s_.empty()) return {0, io::ErrEOF};
        size_t n = std::min(len, s_.size());
        std::copy_n(s_.data(), n, buf);
        s_.remove_prefix(n);
        return {n, Error()};
    }

private:
    std::string_view s_;
};

// Documents are mostly small; a record-sized buffer serves them, and the
// tokenizer grows it only for a long text that is kept.
constexpr size_t kDocumentBuffer = 16 * 1024;

// A document cut off inside a value is malformed, said as such: the bare
// end-of-input error would read as a cut-off stream to whoever passes the
// error on.
Error cutOff(const Error& e, const Tokenizer& t) {
    if (e == io::ErrUnexpectedEOF) return MakeError<SyntaxError>("unexpected end of JSON input", t.InputOffset());
    return e;
}

}  // namespace

Error DecodeValues(io::Reader& r, const ValueFunc& fn) {
    Tokenizer t(r, kDocumentBuffer);
    t.SkipByteOrderMark();
    for (;;) {
        Kind k;
        Error e = t.Peek(k);
        if (e == io::ErrEOF) return Error();
        if (e) return e;
        if ((e = fn(t))) return cutOff(e, t);
    }
}

Error DecodeDocument(io::Reader& r, const ValueFunc& fn, ByteOrderMark mark) {
    Tokenizer t(r, kDocumentBuffer);
    if (mark == ByteOrderMark::Skip) t.SkipByteOrderMark();
    Kind k;
    Error e = t.Peek(k);
    if (e == io::ErrEOF) return MakeError<SyntaxError>("unexpected end of JSON input", t.InputOffset());
    if (e) return e;
    if ((e = fn(t))) return cutOff(e, t);
    e = t.Peek(k);
    if (e == io::ErrEOF) return Error();
    if (e) return e;
    return MakeError<SyntaxError>("invalid character after top-level value", t.InputOffset());
}

Error DecodeDocument(std::string_view doc, const ValueFunc& fn, ByteOrderMark mark) {
    viewReader r(doc);
    return DecodeDocument(r, fn, mark);
}

bool MemberIs(std::string_view name, std::string_view want) { return EqualFoldASCII(name, want); }

Error RefuseValue(Tokenizer& t, Error typeError) {
    // Read with the depth limit that decoding it would have met.
    size_t depth = t.Depth();
    if (Error e = t.Skip(depth < Tokenizer::kMaxDepth ? Tokenizer::kMaxDepth - depth : 0)) return e;
    return typeError;
}

Error MemberTypeError(Tokenizer& t, Kind got, std::string_view member, std::string_view type) {
    return RefuseValue(t, Errorf("json: cannot unmarshal %s into member %q of type %s", KindName(got), member, type));
}

Error DecodeObject(Tokenizer& t, std::string_view target, const MemberFunc& fn) {
    Kind k;
    Error e = t.Peek(k);
    if (e) return e;
    Token tok;
    if (k == Kind::Null) return t.Next(tok);
    if (k != Kind::BeginObject) {
        return RefuseValue(t, Errorf("json: cannot unmarshal %s into a value of type %s", KindName(k), target));
    }
    if ((e = t.Next(tok))) return e;
    for (;;) {
        if ((e = t.Next(tok))) return e;
        if (tok.kind == Kind::EndObject) return Error();
        // The name's text lives in the tokenizer only until its next call.
        std::string name(tok.text);
        if ((e = fn(name, t))) return e;
    }
}

Error DecodeList(Tokenizer& t, std::string_view member, std::string_view typeName, const ValueFunc& fn,
                 bool* wasNull) {
    Kind k;
    Error e = t.Peek(k);
    if (e) return e;
    Token tok;
    if (wasNull) *wasNull = k == Kind::Null;
    if (k == Kind::Null) return t.Next(tok);
    if (k != Kind::BeginArray) return MemberTypeError(t, k, member, typeName);
    if ((e = t.Next(tok))) return e;
    for (;;) {
        if ((e = t.Peek(k))) return e;
        if (k == Kind::EndArray) return t.Next(tok);
        if ((e = fn(t))) return e;
    }
}

namespace {

// The next value's token when it has the wanted kind; null consumed and
// reported as no token.
Error scalar(Tokenizer& t, std::string_view member, std::string_view type, bool (*wanted)(Kind), Token& tok,
             bool& isNull) {
    Kind k;
    Error e = t.Peek(k);
    if (e) return e;
    if (k != Kind::Null && !wanted(k)) return MemberTypeError(t, k, member, type);
    isNull = k == Kind::Null;
    return t.Next(tok);
}

bool isText(Kind k) { return k == Kind::String; }
bool isBool(Kind k) { return k == Kind::True || k == Kind::False; }

}  // namespace

Error DecodeText(Tokenizer& t, std::string_view member, std::string& out) {
    Token tok;
    bool isNull = false;
    if (Error e = scalar(t, member, "string", isText, tok, isNull)) return e;
    if (!isNull) out.assign(tok.text);
    return Error();
}

Error DecodeText(Tokenizer& t, std::string_view member, std::optional<std::string>& out) {
    Token tok;
    bool isNull = false;
    if (Error e = scalar(t, member, "string", isText, tok, isNull)) return e;
    if (!isNull) out.emplace(tok.text);
    return Error();
}

Error DecodeBool(Tokenizer& t, std::string_view member, std::optional<bool>& out) {
    Token tok;
    bool isNull = false;
    if (Error e = scalar(t, member, "bool", isBool, tok, isNull)) return e;
    if (!isNull) out = tok.kind == Kind::True;
    return Error();
}

}  // namespace platform::json
