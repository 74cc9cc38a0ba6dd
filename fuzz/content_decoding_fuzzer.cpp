// A compressed body through its content decoder, read in pieces to the end
// or the first error. Built once per encoding: FUZZ_CONTENT_ENCODING names it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "twc/content_encoding.h"

namespace {

// The body as the response hands it over.
class pieceBody : public platform::io::ReadCloser {
public:
    explicit pieceBody(std::string_view input) : reader_(input) {}
    platform::io::IOResult Read(char* buf, size_t len) override { return reader_.Read(buf, len); }
    platform::Error Close() override { return {}; }

private:
    fuzz::pieceReader reader_;
};

// Enough to pass many members and blocks; a small input that expands
// further proves nothing more and only slows the search.
constexpr size_t maxDecodedBytes = size_t(16) << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<platform::io::ReadCloser> body =
        std::make_unique<pieceBody>(std::string_view(reinterpret_cast<const char*>(data), size));
    auto decoded = twc::DecodeStream(body, FUZZ_CONTENT_ENCODING);
    if (!decoded.ok()) {
        (void)decoded.error().Message();
        return 0;
    }
    std::unique_ptr<platform::io::ReadCloser> reader = std::move(decoded.value());
    std::vector<char> buf(1 + (size > 0 ? data[0] * 61 : 0));
    size_t total = 0;
    while (total < maxDecodedBytes) {
        platform::io::IOResult r = reader->Read(buf.data(), buf.size());
        total += r.n;
        if (r.err) {
            (void)r.err.Message();
            break;
        }
    }
    (void)reader->Close();
    return 0;
}
