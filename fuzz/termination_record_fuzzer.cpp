// The termination-record reader: a decoded stream body read in pieces, with
// the reader's own reads of varying sizes, to the end or the first error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "twc/termination_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::pieceReader source(std::string_view(reinterpret_cast<const char*>(data), size));
    twc::TerminationRecordReader reader(source);
    std::vector<char> buf(1 + (size > 0 ? data[0] % 97 : 0));
    for (;;) {
        platform::io::IOResult r = reader.Read(buf.data(), buf.size());
        if (r.err) {
            (void)r.err.Message();
            break;
        }
    }
    (void)reader.NextCursor();
    // The whole line held back as one text, the way the reader checks it.
    auto cursor = twc::parseTerminationRecord(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!cursor.ok()) (void)cursor.error().Message();
    return 0;
}
