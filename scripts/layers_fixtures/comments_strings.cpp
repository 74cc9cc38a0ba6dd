// close(fd) in a comment is no call,
/* nor is unlink("x") in a block comment, */
// nor a call in a literal.
#include <string>

const char* usage = "close(fd)";
const char* script = R"(write(1, "x", 1))";
const char open = '(';
const std::string more =
    "read(fd, buf, n)"
    "kill(pid, 9)";
