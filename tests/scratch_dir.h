// A test fixture base that gives each test a fresh working directory for the
// program it runs, removed again after the test.
#pragma once

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace e2e {

template <class Base = ::testing::Test>
class ScratchDirTest : public Base {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kestrum-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

}  // namespace e2e
