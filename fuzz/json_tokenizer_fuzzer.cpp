// The streaming JSON tokenizer under a stream of top-level values, read in
// pieces through a small buffer: each value is by turns walked token by
// token, skipped whole, decoded whole and skipped under the depth limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "platform/json/tokenizer.h"

namespace {

using platform::Error;
using platform::json::Kind;

// Reads one value token by token, nesting tracked here.
Error walkValue(platform::json::Tokenizer& tok) {
    int depth = 0;
    do {
        platform::json::Token t;
        if (Error err = tok.Next(t)) return err;
        if (t.kind == Kind::BeginObject || t.kind == Kind::BeginArray) ++depth;
        if (t.kind == Kind::EndObject || t.kind == Kind::EndArray) --depth;
    } while (depth > 0);
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::pieceReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
    platform::json::Tokenizer tok(reader, 16);
    for (unsigned turn = 0;; ++turn) {
        Kind kind;
        if (tok.Peek(kind)) break;
        Error err;
        switch (turn % 4) {
            case 0: err = walkValue(tok); break;
            case 1: err = tok.Skip(); break;
            case 2: err = tok.Skip(platform::json::Tokenizer::kMaxDepth); break;
            default: {
                platform::json::Value v;
                err = tok.ReadValue(v);
                break;
            }
        }
        if (err) {
            (void)err.Message();
            break;
        }
        (void)tok.InputOffset();
    }
    return 0;
}
