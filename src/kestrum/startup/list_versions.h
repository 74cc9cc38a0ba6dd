// The --list-versions command: prints the schema versions the server offers.
#pragma once

#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/io.h"
#include "twc/types.h"

namespace kestrum {

// A source of schema versions; the server client (twc::Client) is one.
class SchemaVersioner {
public:
    virtual ~SchemaVersioner() = default;
    virtual platform::Result<std::vector<twc::SchemaVersion>> SchemaVersions() = 0;
};

// Makes any type with a SchemaVersions() of that shape a SchemaVersioner,
// the server client above all: SchemaVersionerFor<twc::Client> source(client).
template <class T>
class SchemaVersionerFor : public SchemaVersioner {
public:
    explicit SchemaVersionerFor(T& source) : source_(source) {}
    platform::Result<std::vector<twc::SchemaVersion>> SchemaVersions() override { return source_.SchemaVersions(); }

private:
    T& source_;
};

class ListVersions {
public:
    ListVersions(SchemaVersioner& source, platform::io::Writer& out) : source_(source), out_(out) {}

    // Writes "Supported versions:" and one "%s (released on %s)" line per
    // version, in the server's order. The source's error comes back
    // unchanged; write errors are ignored.
    platform::Error Run();

private:
    SchemaVersioner& source_;
    platform::io::Writer& out_;
};

// Both must outlive the command.
std::unique_ptr<ListVersions> NewListVersions(SchemaVersioner& source, platform::io::Writer& out);

}  // namespace kestrum
