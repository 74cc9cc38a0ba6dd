// A test fixture base that gives each test a fresh working directory for the
// program it runs, removed again after the test.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace e2e {

template <class Base = ::testing::Test>
class ScratchDirTest : public Base {
protected:
    const testsupport::TempDir scratch_;
    const std::filesystem::path dir_{scratch_.Path()};
};

}  // namespace e2e
