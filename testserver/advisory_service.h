// The advisory-service role: GET <any prefix>/kestrum/advisories answers
// with the advisories of a script, which tests set at start-up
// (--advisories SCRIPT) or at any time (POST /_test/advisories with the
// script as the body).
//
// A script is a JSON object; every member is optional:
//   "messages": [ {"level": ..., "message": ..., "url": ...}, ... ]
//               the list answered as {"messages": [...]} (default: [])
//   "body":     a text sent as it stands instead (an invalid answer)
//   "status":   the status code (default 200)
//   "stall":    milliseconds to wait before the answer's headers, or, with
//   "after":    after that many bytes of the body
//   "encoding": "identity" (default), "gzip" or "zstd"
//   "window":   with "zstd", a frame that names a window of 2^window bytes
//               (Zstd in encode.h)
//   "size":     the answer's body (the list or "body") followed by blanks to
//               that many bytes, generated as it goes out and never held
//               whole, with its Content-Length; no "after". With an
//               encoding: the encoded answer followed by pieces of some
//               32 KiB that decode to one blank each (SparseBlank in
//               encode.h), the last cut at the size.
//               The request log gives the body bytes sent ("bodyBytesSent")
// Every request is recorded in the request log of the control role.
#pragma once

#include <string>

#include <httplib.h>

#include "server_state.h"

namespace testserver {

// Registers the role with its first script ("" for the default answer);
// false with a message when the script does not read.
bool RegisterAdvisoryRoutes(httplib::Server& srv, ServerState& st, const std::string& script, std::string& err);

}  // namespace testserver
