// The certificate-service role: PUT of a PEM certificate request on one path
// (default "/public-api/certs/resolve"), answered by a JSON object
// {"response_code", "message", "ack_token", "certificate"}.
//
// Options (each takes a value):
//   --cert-ca-cert FILE --cert-ca-key FILE
//                       the CA that signs the requests; turns the role on
//   --cert-path PATH    the route (default /public-api/certs/resolve)
//   --cert-days N       validity of issued certificates in days (default 365)
//   --cert-answer SPEC  a scripted answer, may be repeated (see below)
//
// Without a scripted answer a request whose signature checks out is signed
// and answered with 200 and "CERT_INCLUDED"; one that does not read or
// verify gets 400 and "BAD_CSR".
//
// A scripted answer is written like a URL query:
//   code=CERT_AWAITING&message=wacht%20op%20goedkeuring&times=2
// Keys:
//   code=TEXT       the response code (default CERT_INCLUDED; may be empty
//                   or any unexpected text); with CERT_INCLUDED the request
//                   is signed and the certificate included
//   message=TEXT    the message (default: a short English text)
//   ack=TEXT        an ack_token
//   status=N        the HTTP status (default 200)
//   days=N          validity of the certificate in days (negative: expired)
//   from=N          start of validity, in days from now (default 0)
//   cn=TEXT         issue for this common name instead of the request's
//   append=TEXT     text after the issued certificate (a further PEM block)
//   body=TEXT       send this body as it stands instead of the JSON
//   repeat=N        send the body= text N times in a row (a huge answer)
//   reason=TEXT     the reason phrase of the status line (empty: the status
//                   line has none); the connection closes after the answer
//   encoding=gzip|zstd
//                   compress the body so and send its Content-Encoding,
//                   whatever the request accepts (not with reason=, whose
//                   body goes as it stands). Without it httplib compresses
//                   the body itself when the request accepts br or gzip
//   window=LOG      zstd in a frame that names a window of 2^LOG bytes
//                   (10 to 31) and no content size, so that its decoder is
//                   asked for that window
//   close=unanswered
//                   read the request and close the connection without an
//                   answer (the request is still listed)
//   times=N         for this many requests (default 1; 0: all)
// Scripted answers apply in the order given. POST /_test/cert-answer adds
// one (the spec in the body); GET /_test/cert-requests lists the requests
// received, one JSON object per line: content_type, user_agent,
// common_name (of the request) and public_key (SHA-256 of its DER public
// key, hex).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "server_state.h"

namespace testserver {

// True for the options of this role.
bool IsCertServiceOption(const std::string& name);

// Registers the role when its options turn it on; false with a message when
// they are malformed.
bool RegisterCertServiceRoutes(httplib::Server& srv, ServerState& st,
                               const std::vector<std::pair<std::string, std::string>>& options, std::string& err);

}  // namespace testserver
