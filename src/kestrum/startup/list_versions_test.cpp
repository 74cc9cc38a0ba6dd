/*
 * Tests ListVersions through NewListVersions with an in-memory version source and writers. It
 * covers the text printed for a list and for an empty list, a source error passed back unchanged
 * with nothing written, and failing writes that leave Run's result empty.
 */
#include "kestrum/startup/list_versions.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace kestrum;

namespace {

// A fixed answer, standing in for the server (the client itself is tested
// against the real stand-in server in the twc tests).
class fixedVersions : public SchemaVersioner {
public:
    Result<std::vector<twc::SchemaVersion>> SchemaVersions() override {
        // A set err wins over versions, so one object can act as a failing source or a succeeding
        // one.
        if (err) return err;
        return versions;
    }
    std::vector<twc::SchemaVersion> versions;
    Error err;
};

class failingWriter : public io::Writer {
public:
    io::IOResult Write(std::string_view) override {
        ++calls;
        // Every write fails, but calls still counts each attempt.
        return {0, New("broken pipe")};
    }
    int calls = 0;
};

}  // namespace

TEST(ListVersions, PrintsTheHeadingAndOneLinePerVersion) {
    fixedVersions src;
    src.versions = {{"2024.1", "2024-01-15"}, {"2023.2", "June 2023"}};
    io::StringWriter out;
    EXPECT_FALSE(NewListVersions(src, out)->Run());
    EXPECT_EQ(out.Text(),
              "Supported versions:\n2024.1 (released on 2024-01-15)\n2023.2 (released on June 2023)\n");

    struct plain {
        Result<std::vector<twc::SchemaVersion>> SchemaVersions() { return std::vector<twc::SchemaVersion>{}; }
    } none;
    // A type unrelated to SchemaVersioner works through the adapter, and an empty list still
    // prints the heading.
    SchemaVersionerFor<plain> adapted(none);
    io::StringWriter heading;
    EXPECT_FALSE(NewListVersions(adapted, heading)->Run());
    EXPECT_EQ(heading.Text(), "Supported versions:\n");
}

TEST(ListVersions, SourceErrorUnchangedWriteErrorsIgnored) {
    fixedVersions src;
    src.err = New("invalid HTTP response: 500 for url x");
    io::StringWriter out;
    EXPECT_EQ(NewListVersions(src, out)->Run(), src.err);
    EXPECT_EQ(out.Text(), "");

    fixedVersions ok;
    ok.versions = {{"1", "2"}};
    failingWriter w;
    EXPECT_FALSE(NewListVersions(ok, w)->Run());
    // There are two writes, the heading and the one version line, so the first failure did not
    // stop the loop.
    EXPECT_EQ(w.calls, 2);
}
