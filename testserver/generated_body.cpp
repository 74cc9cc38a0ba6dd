/*
 * Streams bodies that are computed from an offset rather than stored. generate maps each byte
 * offset to head, the repeating fill or the tail; SendGeneratedBody gives httplib a provider that
 * calls it in pieces of at most 64 KiB and adds each written piece to the shared sent counter.
 * SendAsItStands serves a prebuilt buffer through a provider, so httplib sends it unchanged.
 */
#include "generated_body.h"

#include <algorithm>
#include <vector>

namespace testserver {

namespace {

// One piece of the body, from offset on, into out; the tail takes the
// body's last bytes, where it stands.
void generate(const std::string& head, const std::string& fill, const std::string& tail, int64_t size, int64_t offset,
              std::vector<char>& out) {
    // Offsets from tailAt on take the tail: with size 10 and tail "}\n", tailAt is 8, so offset 9
    // gets tail[1].
    const int64_t tailAt = size - static_cast<int64_t>(tail.size());
    for (size_t i = 0; i < out.size(); ++i, ++offset) {
        const auto at = static_cast<size_t>(offset);
        // Otherwise head, then fill by position after the head: with head "[" and fill "ab",
        // offset 3 gets fill[(3 - 1) % 2], that is 'a'.
        if (offset >= tailAt) out[i] = tail[static_cast<size_t>(offset - tailAt)];
        else out[i] = at < head.size() ? head[at] : fill[(at - head.size()) % fill.size()];
    }
}

}  // namespace

void SendGeneratedBody(httplib::Response& res, const std::string& contentType, std::string head, std::string fill,
                       int64_t size, bool withLength, std::shared_ptr<std::atomic<int64_t>> sent, std::string tail) {
    // The fill index is taken modulo fill.size(), which must not be zero.
    if (fill.empty()) fill.push_back(' ');
    sent->store(0);
    auto write = [head = std::move(head), fill = std::move(fill), tail = std::move(tail), size, sent](
                     int64_t offset, int64_t upTo, httplib::DataSink& sink) {
        std::vector<char> piece;
        while (offset < upTo) {
            piece.resize(static_cast<size_t>(std::min<int64_t>(upTo - offset, 64 << 10)));
            generate(head, fill, tail, size, offset, piece);
            // A failed write ends the provider with false; sent counts only pieces the sink took.
            if (!sink.write(piece.data(), piece.size())) return false;
            offset += static_cast<int64_t>(piece.size());
            sent->fetch_add(static_cast<int64_t>(piece.size()));
        }
        return true;
    };
    if (withLength) {
        res.set_content_provider(
            static_cast<size_t>(size), contentType, [write](size_t offset, size_t length, httplib::DataSink& sink) {
                return write(static_cast<int64_t>(offset), static_cast<int64_t>(offset + length), sink);
            });
        return;
    }
    // Here offset is the count of body bytes provided so far.
    res.set_chunked_content_provider("application/octet-stream", [write, size](size_t offset, httplib::DataSink& sink) {
        // One piece a call: the server calls again from where it stands.
        const int64_t at = static_cast<int64_t>(offset);
        if (at >= size) {
            sink.done();
            return true;
        }
        return write(at, std::min<int64_t>(size, at + (64 << 10)), sink);
    });
}

void SendAsItStands(httplib::Response& res, const std::string& contentType, std::string wire) {
    auto data = std::make_shared<const std::string>(std::move(wire));
    res.set_content_provider(data->size(), contentType, [data](size_t offset, size_t length, httplib::DataSink& sink) {
        // At most 16 KiB a call; the provider is called again from the new offset until the
        // announced size has gone out.
        return sink.write(data->data() + offset, std::min<size_t>(length, 16384));
    });
}

}  // namespace testserver
