// Bodies of any size, made as they go out: a test can answer with gigabytes
// that the server never holds, and read back how much of them it sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <httplib.h>

namespace testserver {

// Answers with a body of size bytes: head, then fill repeated (the last copy
// cut; an empty fill pads with blanks), then tail at its end, generated piece by piece as the
// connection takes it. With withLength a Content-Length announces the size;
// without, the body goes out chunked, as "application/octet-stream" whatever
// contentType says, since the server library would compress a chunked text
// for a client that accepts gzip. sent counts the body bytes written to the
// connection, from 0; it keeps counting after the handler has returned.
void SendGeneratedBody(httplib::Response& res, const std::string& contentType, std::string head, std::string fill,
                       int64_t size, bool withLength, std::shared_ptr<std::atomic<int64_t>> sent,
                       std::string tail = "");

// Answers with wire, an encoded body, as it stands: a body given to
// set_content would be compressed once more by the server library for a
// client that accepts gzip, one sent by a provider is not.
void SendAsItStands(httplib::Response& res, const std::string& contentType, std::string wire);

}  // namespace testserver
