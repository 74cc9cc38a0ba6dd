// The connection a request came on, for answers that httplib cannot give:
// a status line of the test's own, an answer followed at once by the end of
// the connection, or no answer at all.
//
// Used from inside a route handler, on the thread that serves the
// connection. Once the handler has closed it here, httplib's own answer to
// the request meets a closed connection and goes nowhere.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include <httplib.h>

namespace testserver {

// A whole HTTP/1.1 answer with a Content-Length; reason "" writes a status
// line without a reason phrase.
std::string httpAnswer(int status, const std::string& reason, const std::string& contentType,
                       const std::string& body);

class RequestConnection {
public:
    explicit RequestConnection(const httplib::Request& req);

    // Writes the bytes and closes the connection as a server that is done
    // with it does: over TLS the close_notify leaves in the same write as
    // the bytes, so a client that has read them finds the connection
    // already ended. False when not all of it went out.
    bool WriteAndClose(const std::string& bytes);
    // Ends the connection in both directions at once, without a TLS
    // close_notify: to the client it dies as a dropped connection does.
    void Close();

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

}  // namespace testserver
