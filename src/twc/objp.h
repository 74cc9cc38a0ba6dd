// The record parser: turns the decoded records of one stream page into typed
// rows, on a task of its own beside the consumer of the rows.
//
//   twc::ParseResult parse = twc::ParseObjectStream(reader, zone, resource);
//   twc::Object obj;
//   while (parse.Objects->ReceiveInto(obj)) { ... }   // until closed
//   platform::Error err = parse.Wait();
//
// ReceiveInto hands the previous record's storage back to the parser for
// reuse, which keeps allocation off the hot path. Receive() works too, but
// then every record is allocated by the parser's thread and freed by the
// consumer's, which the allocator makes several times slower (see bench/).
//
// Consumer contract: receive from Objects until the queue is closed, also
// after giving up on the rows (the parser waits while 1024 records are
// queued), and only then call Wait. The reader must stay valid until Wait
// has returned (or the ParseResult is destroyed, which drains the queue and
// waits for the task itself when Wait was not called).
//
// The final error (Wait):
//   - none: the input ended between records;
//   - io::ErrUnexpectedEOF itself: the input ended inside a record, or the
//     reader's error is or wraps it;
//   - a json::ReadError that unwraps to the reader's very error value;
//   - a json::SyntaxError naming the input offset;
//   - a json::TypeError for a top-level value that is neither an object nor
//     null.
// Records completed before the error stay on the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"
#include "platform/json/tokenizer.h"
#include "platform/queues.h"
#include "platform/time.h"
#include "twc/datatypes.h"
#include "twc/types.h"

namespace twc {

using ObjectQueue = platform::BoundedQueue<Object>;

// Records that wait for the consumer before the parser blocks.
inline constexpr size_t kObjectQueueCapacity = 1024;

// The record queue of one parse and its final error.
class ParseResult {
public:
    ParseResult() = default;
    ParseResult(ParseResult&& o) noexcept;
    ParseResult& operator=(ParseResult&& o) noexcept;
    ~ParseResult();

    // One Object per record, in stream order; closed when the parse ends.
    std::shared_ptr<ObjectQueue> Objects;

    // Waits until the parser task has ended and returns its final error.
    // May be called again; gives the same error. Not for concurrent calls.
    platform::Error Wait();

private:
    friend ParseResult ParseObjectStream(platform::io::Reader& reader, std::optional<platform::Zone> zone,
                                         Resource resource);
    struct shared {
        platform::Error err;  // written by the task just before it ends
    };
    void finish();

    std::shared_ptr<shared> state_;
    std::thread wg_;  // the one outstanding parser task
};

// Starts the parser task on reader and returns at once. zone, when given, is
// the zone that datetime values are expressed in.
ParseResult ParseObjectStream(platform::io::Reader& reader, std::optional<platform::Zone> zone, Resource resource);

// One field's value within the record being parsed; reused from record to
// record.
struct fieldValue {
    std::string text;                                // unescaped text, literal or rendering
    platform::json::Kind kind = platform::json::Kind::None;  // None: absent in this record
    platform::json::Value complex;                   // an object's or array's decoded value
};

// The parse loop itself, without task or queue: reads one record after the
// other. Used by parseObjectStream and by the benchmark.
class objectParser {
public:
    objectParser(platform::io::Reader& reader, const platform::Zone* zone, const Resource& resource);

    // Parses the next record into out (got = true). At the end of the input
    // between records got is false and the error none; any other error ends
    // the parse (out is then unchanged).
    platform::Error next(Object& out, bool& got);

    // The bytes the parse holds for its input now (tokenizer buffers and
    // the fields' texts); tests check that it stays bounded.
    size_t heldBytes() const;

private:
    // The field of a member name (-1: none), expect being the field after
    // the last one found. Inline: it runs for every member, and the hash
    // look-up it rarely needs stays out of line.
    int lookup(std::string_view name, size_t expect) const;
    [[gnu::noinline]] int lookupByName(std::string_view name) const;
    void build(Object& out);

    platform::json::Tokenizer tok_;
    const platform::Zone* zone_;
    const Resource& resource_;
    std::vector<const DataType*> types_;
    std::vector<char> isString_;   // the field's type is "string"
    std::vector<size_t> keep_;     // the text kept of the field's value (0: whole)
    // The whole length of a field's text, set whenever it holds more than
    // kStringLimit bytes (a "string" value is held only in part).
    std::vector<size_t> length_;
    std::vector<char> owner_;      // the field is the one its name maps to
    size_t nameKeep_ = 0;          // the bytes of a member name kept: one past the longest field name
    std::unordered_map<std::string_view, int> index_;
    std::vector<fieldValue> slots_;
};

// Runs the parse over reader into queue until the end of input or the first
// error, closes the queue and returns the final error.
platform::Error parseObjectStream(platform::io::Reader& reader, ObjectQueue& queue, const platform::Zone* zone,
                                  const Resource& resource);

// The text of an object or array member: map[a:map[c:true] b:[1 x y <nil>]].
void renderValue(const platform::json::Value& v, std::string& out);

}  // namespace twc
