// A name after an operator or a keyword is called, not declared: it makes
// no function of this file's own, and the calls after it stay raw.
#include <unistd.h>

bool closeBoth(int a, int b, bool ok) {
    const bool closed = ok && close(a) == 0;  // breach
    close(b);                                 // breach
    // Written like "type&& name(...)", and an expression all the same.
    ok&& fsync(a);       // breach
    fsync(b);            // breach
    ok and unlink("a");  // breach
    unlink("b");         // breach
    if (ok) return closed;
    else rmdir("a");  // breach
    rmdir("b");       // breach
    return closed;
}
