/*
 * Temporary directories and whole-file writes and reads for tests. TempDir::Write builds on
 * WriteFile, and a failure while setting up throws, so the test stops at the cause.
 */
#include "testing/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/file.h"

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the XXXXXX in place, so tmpl
    // becomes the path it made.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrum-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    WriteFile(p, content);
    return p;
}

void WriteFile(const std::string& path, const std::string& text) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent, and then no directory is made.
    if (!parent.empty()) std::filesystem::create_directories(parent);
    // 0666 less the file-creation mask, as a new file of any program.
    auto file = platform::File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!file.ok()) throw std::runtime_error(file.error().Message());
    if (platform::Error err = file->Write(text).err) throw std::runtime_error(err.Message());
    if (platform::Error err = file->Close()) throw std::runtime_error(err.Message());
}

std::string ReadFile(const std::string& path) {
    auto text = platform::ReadFile(path);
    return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace testsupport
