// Files for tests: a temporary directory that goes away with the test,
// writing a file, and a file's whole content.
#pragma once

#include <string>

namespace testsupport {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it
// by the destructor. Throws std::runtime_error when it cannot be made.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    // The full path of a name in the directory.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Writes the file (relative to the directory, folders made as needed,
    // see WriteFile) and returns its full path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Writes text as the whole file at path, making its parent directories as
// needed. Throws std::runtime_error when that fails: a test that goes on
// without the file it set up would fail far from the cause.
void WriteFile(const std::string& path, const std::string& text);

// The bytes of the file; empty when it is missing or cannot be read (a test
// that cares whether it exists asks for that itself).
std::string ReadFile(const std::string& path);

}  // namespace testsupport
