// close(fd) in a comment is no call,
/* nor is unlink("x") in a block comment, */
// nor a call in a literal.
// An include in a comment is none either: #include "kestrum/startup/startup.h"
/* nor in a block comment
#include <kestrum/startup/startup.h>
*/
// nor after a line that a splice makes part of a comment \
#include "kestrum/startup/startup.h"
#include <string>

const char* usage = "close(fd)";
const char* script = R"(write(1, "x", 1))";
const char open = '(';
const std::string more =
    "read(fd, buf, n)"
    "kill(pid, 9)";
const char* source = R"(
#include "kestrum/startup/startup.h"
)";
