/*
 * Runs the --list-versions command. It fetches the schema versions from its source and writes a
 * heading, then one line per version, to its writer; it writes nothing if the fetch fails.
 */
#include "kestrum/startup/list_versions.h"

#include "platform/text.h"

namespace kestrum {

platform::Error ListVersions::Run() {
    auto versions = source_.SchemaVersions();
    if (!versions.ok()) return versions.error();
    out_.Write("Supported versions:\n");
    for (const auto& v : *versions) {
        // The result of each write is dropped, so a writer that fails does not change Run's
        // result.
        out_.Write(platform::Sprintf("%s (released on %s)\n", v.Version, v.ReleasedAt));
    }
    return platform::Error();
}

std::unique_ptr<ListVersions> NewListVersions(SchemaVersioner& source, platform::io::Writer& out) {
    return std::make_unique<ListVersions>(source, out);
}

}  // namespace kestrum
