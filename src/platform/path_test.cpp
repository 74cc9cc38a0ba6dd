/*
 * Table tests for the path functions, and JoinPath's skipping of empty parts.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

// Each row: a path, then its CleanPath, DirName and BaseName; a trailing slash leaves an empty
// base, and leading '..' survive only in relative paths.
TEST(Path, CleanDirAndBase) {
    struct {
        const char* path;
        const char* clean;
        const char* dir;
        const char* base;
    } cases[] = {
        {"", ".", ".", ""},
        {"x.key", "x.key", ".", "x.key"},
        {"/", "/", "/", ""},
        {"/x.key", "/x.key", "/", "x.key"},
        {"a//b/./c/", "a/b/c", "a/b/c", ""},
        {"a/b/../../..", "..", ".", ".."},
        {"../../up/x", "../../up/x", "../../up", "x"},
        {"/../a/./b/..", "/a", "/a/b", ".."},
        {"ssl/active/.cn.key.tmp-1", "ssl/active/.cn.key.tmp-1", "ssl/active", ".cn.key.tmp-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CleanPath(c.path), c.clean);
        EXPECT_EQ(DirName(c.path), c.dir);
        EXPECT_EQ(BaseName(c.path), c.base);
    }
}

TEST(Path, JoinSkipsEmptyPartsAndCleans) {
    EXPECT_EQ(JoinPath({"", "ssl", "active", "cn.key"}), "ssl/active/cn.key");
    // A leading "." is cleaned away after joining.
    EXPECT_EQ(JoinPath({".", "ssl"}), "ssl");
    EXPECT_EQ(JoinPath({"/var/lib/", "ssl"}), "/var/lib/ssl");
    // All parts empty give "", not CleanPath's ".".
    EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace platform
