// How much of an answer's body is read, for each kind of body that is read
// whole or decoded to its end. A server decides how long its bodies are;
// these bounds decide what one may cost here. Each body is read to its
// bound, never to its end (io::ReadAtMost, or io::BoundedReader under a
// decoder), and past the bound its transfer is ended and its connection
// closed rather than drained, so that memory and the bytes taken off the
// network stay flat whatever a server sends.
//
// Each bound counts the decoded bytes of its body and, for a body read
// through a content decoder (gzip, zstd), also the encoded bytes that the
// decoder took from the transport (http::Response::Received): whichever
// count passes the bound first ends the read, with the same finding either
// way, so that a body that decodes to little or nothing still stops at its
// bound of bytes received. A body sent as it is has one count, its bytes.
// Every encoded body is decoded here, in place (the data server's answers,
// the advisory answer and the certificate answer; the transport decodes
// none), and its decoder takes no byte past a bound once its read has set
// it. A decoder reads nothing before the first bounded read of its body
// (for a metadata answer of status 200, the start of its decoder within
// the same bound, so that one that fails at once is asked again), so that
// a body closed unread is not read at all; off the network come at most the
// bound and the transport's buffer (about 1 MiB).
//
// Beside the bounds of bytes, two that hold for every gzip or zstd body,
// the stream pages included: the decoder's bound on input that gives no
// output, and the zstd window. And the counts of the schema's elements,
// which keep what an answer within its bytes may cost to hold. Without a
// bound by design: the length of a stream page, whose records are written
// as they arrive, and the bytes that the transport reads and drops itself
// (the framing of a chunked body, the body of a redirect that it follows).
#pragma once

#include <cstddef>

namespace platform {

// The start of an error body that an error text quotes (an unexpected
// status of the data server, an answer of the certificate service that does
// not read). An error page says what went wrong in its first lines; the
// rest is shown only by its length.
inline constexpr size_t kQuotedBodyBytes = 4 << 10;

// A 403 answer searched for the words that say the client certificate was
// rejected. The words stand in an error text, which is short; 1 MiB leaves
// room for a server's whole error page around them.
inline constexpr size_t kRejectionCheckBodyBytes = 1 << 20;

// The advisory answer of the client version check: a list of a few
// messages for this release. 1 MiB is far above any real list, and a
// longer answer fails the check.
inline constexpr size_t kAdvisoryAnswerBytes = 1 << 20;

// The certificate service's answer: its texts and a PEM certificate chain,
// a few KB. 16 MiB is far above any real one; a longer answer is refused.
inline constexpr size_t kCertificateAnswerBytes = 16 << 20;

// The data server's answer to /version: one small document naming its
// version. 16 MiB is far above any real one and costs the start little for
// the moment it is read (a version text of megabytes is still shown, cut);
// a longer answer fails the start.
inline constexpr size_t kVersionAnswerBytes = 16 << 20;

// The data server's answer to /versions/data: one small document per
// offered schema version, some tens of bytes each. 1 MiB holds tens of
// thousands of them; a longer answer fails the listing.
inline constexpr size_t kSchemaVersionsAnswerBytes = 1 << 20;

// The schema bounds below reason from the largest real schema: thousands of
// resources with hundreds of fields each, so about a million elements
// (resources, fields, capabilities, keys), at some tens of bytes a field
// some tens of MiB.
//
// The data server's answer to /schema: one document per resource with all
// its fields. 64 MiB leaves room above the largest real schema's tens of
// MiB, and a longer answer fails the run. The bound is also what a single
// text in the answer may cost while it is read (the decoder holds a text
// whole), so it is kept no larger.
inline constexpr size_t kSchemaAnswerBytes = 64 << 20;

// The shape of the /schema answer, counted as it is decoded, each element
// before it is kept. Within its bytes an answer can still hold millions of
// elements that take a few bytes each to send ("{}," for a field, "\"\","
// for a text) and many times that to keep (64 bytes a field, 32 a text, 136
// a resource, and more for the run's job of each resource), so that the
// bytes alone let 64 MiB cost gigabytes. Past a bound the answer fails the
// run, naming the count and its bound.
//
// Resources in one schema: tens of times the thousands of the largest real
// schema.
inline constexpr size_t kSchemaResources = 1 << 17;
// Fields of one resource: no fewer than any target database takes in a
// table (MySQL 4096 columns, SQL Server's wide tables 30000, SQLite at most
// 32767), so that no table that a database can hold is refused here.
inline constexpr size_t kSchemaResourceFields = 1 << 15;
// Capabilities of one resource: a real one names a few ("date", "cursor").
inline constexpr size_t kSchemaResourceCapabilities = 1 << 10;
// Key fields of one resource: a primary key of more columns than this is no
// key that a target database takes (MySQL takes 16, SQL Server 32).
inline constexpr size_t kSchemaResourceKeys = 1 << 10;
// Resources, fields, capabilities and keys of the whole schema together, so
// that many resources each near the bounds above cannot add up to gigabytes
// either: twice the million of the largest real schema. 2 Mi elements, kept
// at most at a field's 64 bytes each, cost some 128 MiB.
inline constexpr size_t kSchemaElements = 1 << 21;

// The body of a failed stream page, read only so that its connection can
// serve the next request: a short error text ends within it, and a longer
// body costs a new connection rather than its transfer.
inline constexpr size_t kDiscardedBodyBytes = 64 << 10;

// The compressed input a content decoder (gzip, zstd) may take without
// giving one byte of output: the count starts again at each output. Real
// compressed data gives its output as it is decoded: a deflate block as it
// goes, a zstd block (at most 128 KiB) at its end; only a header field that
// runs on, empty gzip members or zstd frames one after another, or zstd's
// skippable frames take input for nothing. 1 MiB is far above what real
// data takes between two outputs; past it the body fails as a corrupt one
// does. This bound holds for every gzip or zstd body.
inline constexpr size_t kDecoderInputWithoutOutputBytes = 1 << 20;

// The window of a zstd frame: the decoded bytes that its decoder keeps to
// copy from, and so the memory it takes once its output has filled it. The
// frame's header names it, up to 128 MiB by the library's default for each
// decoder; a stream page has two decoders (one that counts its records, one
// that writes them), and every download and database worker may hold one.
// The "zstd" content coding bounds it at 8 MB (RFC 9659): an encoder must
// not use more, a decoder may refuse more. Every zstd decoder here refuses
// a frame whose window is larger, before that window is taken, and the body
// fails as a corrupt one does.
inline constexpr int kZstdWindowLog = 23;
inline constexpr size_t kZstdWindowBytes = size_t{1} << kZstdWindowLog;

}  // namespace platform
