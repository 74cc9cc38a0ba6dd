// The record parser: a page of JSON records, read in pieces, turned into
// rows of a resource with a field of every type (one of them named twice,
// one with a type the registry does not know), in a zone with summer time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "twc/objp.h"
#include "twc/types.h"

namespace {

const twc::Resource& fuzzResource() {
    static const twc::Resource r = [] {
        twc::Resource res;
        res.Table = "orders";
        res.Fields = {{"id", "integer"},  {"count", "long"},  {"name", "string"}, {"note", "text"},
                      {"ok", "boolean"},  {"price", "double"}, {"at", "datetime"}, {"time", "time"},
                      {"extra", "decimal"}, {"id", "long"},   {"", "string"}};
        res.KeyFields = {"id"};
        return res;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const platform::Zone zone = platform::Zone::Load("Europe/Amsterdam").value();
    fuzz::pieceReader reader(std::string_view(reinterpret_cast<const char*>(data), size));
    const platform::Zone* inZone = (size > 0 && (data[0] & 2)) ? &zone : nullptr;
    twc::objectParser parser(reader, inZone, fuzzResource());
    twc::Object obj;
    for (;;) {
        bool got = false;
        platform::Error err = parser.next(obj, got);
        if (err) {
            (void)err.Message();
            break;
        }
        if (!got) break;
        for (const platform::Error& e : obj.Errors) (void)e.Message();
    }
    return 0;
}
