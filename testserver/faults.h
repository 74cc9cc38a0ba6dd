// Scripted faults: what to do wrong, for which path, how many times.
//
// A fault is written like a URL query:
//   path=/version&status=500&times=1
// Keys:
//   path=P         the request path without the route prefix ("/version",
//                  "/schema", "/accounts/stream"); "*" or absent: every path
//   times=N        only the first N matching requests (default: all)
//   status=CODE    answer with that status (404, 412, 495, 403, 500, ...)
//   body=TEXT      the body of that answer (default: a short text)
//   stall=MS       sleep that long before the headers, or, with after=,
//   after=BYTES    after that many body bytes
//   cut=record|frame|BYTES
//                  close the connection inside the body: in the middle of
//                  the second record line (identity), in the middle of the
//                  compressed data, or after that many bytes
//   termination=missing|incomplete|truncated|followed
//                  leave the termination record out, send "complete":
//                  false, cut the record in half, or put a record after it
//   encoding=identity|gzip|zstd
//                  compress the body so, whatever the request accepts
//   content-encoding=TEXT
//                  the Content-Encoding header value to send instead; with
//                  huge= the header of a body sent as it stands (head= and
//                  body= are percent-decoded: %1F%8B%00 are bytes), an
//                  encoded body that a test writes byte for byte
//   members=N      gzip in N concatenated members
//   window=LOG     zstd (whatever the request accepts) in a frame that names
//                  a window of 2^LOG bytes and no content size, so that its
//                  decoder is asked for that window
//   next-cursor=C1,C2,...
//                  the termination record's nextCursor: C1 for the first
//                  answer of this fault, C2 for the next, and so on, from C1
//                  again after the last (one cursor: the same one every
//                  time); cursors hold no comma, and this server's own read
//                  "p/OFFSET+=" (written p%2FOFFSET%2B%3D here)
//   redirect=URL   answer 307 with that Location
//   termination-note=TEXT
//                  add the member "note" with TEXT byte for byte (invalid
//                  UTF-8 included) to the termination record
//   hostile=deep|line|noline|name
//                  a gzip body that expands to size= bytes (default 20 MiB)
//                  from a few KB: deep: the page's records, then a last
//                  line of that many "["; line: one line of that many "x";
//                  noline: the records, then a record whose unknown member
//                  "pad" is a text of that many "a" that never ends, no
//                  line end after it; name: the page whole, its last record
//                  (or, on an empty page, a record of its own) with one
//                  more member, 0, whose name is that many "a"
//   size=BYTES     the size of a hostile body's long part
//   huge=BYTES     answer with a body of that many bytes (status=, default
//                  200): the body= text (default "fault injected\n")
//                  repeated, generated as it goes out and never held whole;
//                  the request log gives the body bytes sent
//                  ("bodyBytesSent", control.cpp)
//   length=none    send the huge body chunked, without a Content-Length
//   head=TEXT      the huge body starts with TEXT (counted in its size),
//                  then body= repeats: a JSON answer whose one text or
//                  whose run of documents never ends
//   tail=TEXT      the huge body ends with TEXT (counted in its size), the
//                  last repeat of body= cut before it: a JSON answer that
//                  ends well formed at the size
//   sparse=gzip|zstd
//                  the huge body in that encoding (its Content-Encoding
//                  sent), repeating in place of body= pieces of some 32 KiB
//                  that decode to one blank each (SparseBlank in encode.h):
//                  a body that never stalls its decoder yet decodes to
//                  almost nothing
//   close=unanswered
//                  read the request and close the connection without an
//                  answer
//   close=answered answer (status, default 200, and body), then close the
//                  connection at once, as a server ends an idle keep-alive
//                  connection: over TLS the close_notify goes out with the
//                  answer, so it is there before the client can send again
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace testserver {

struct Fault {
    std::string path = "*";
    int times = -1;  // -1: unlimited
    int status = 0;
    std::optional<std::string> body;
    int stallMs = 0;
    long stallAfter = -1;  // -1: before the headers
    std::string cut;       // "", "record", "frame" or a byte count
    std::string termination;
    std::string encoding;
    std::optional<std::string> contentEncoding;
    int members = 1;
    int zstdWindowLog = 0;  // 0: the encoder's own choice
    std::string redirect;
    std::optional<std::string> terminationNote;
    std::string hostile;
    long hostileSize = 20L << 20;
    std::string close;  // "", "unanswered" or "answered"
    long huge = -1;     // -1: no huge body
    bool hugeLength = true;  // the huge body's Content-Length is sent
    std::string hugeHead;    // the huge body's start, before body= repeats
    std::string hugeTail;    // the huge body's end, after the last repeat
    std::string hugeSparse;  // "", or the encoding of pieces that decode to a blank
    std::vector<std::string> nextCursors;
    // The answers this fault has given before this one.
    int uses = 0;
};

// Parses one fault; false with a message when it is malformed.
bool ParseFault(const std::string& spec, Fault& out, std::string& err);

// The faults of one server; thread-safe.
class FaultTable {
public:
    void Add(Fault f);
    void Clear();
    // The first fault for that path that has uses left, with one use taken;
    // its uses are those taken before.
    std::optional<Fault> Take(const std::string& path);

private:
    platform::Mutex mu_;
    std::vector<Fault> faults_ GUARDED_BY(mu_);
};

}  // namespace testserver
