#include "useragent/useragent.h"

#include <gtest/gtest.h>

#include <string>

namespace useragent {
namespace {

TEST(UserAgent, TokensAndComments) {
    UserAgent ua = New("a", "1");
    EXPECT_EQ(ua.String(), "a/1");
    ua.AddComment({});
    EXPECT_EQ(ua.String(), "a/1") << "no parts adds nothing";
    ua.AddComment({"x", "y"});
    ua.AddProduct("b", "2");
    EXPECT_EQ(ua.String(), "a/1 (x; y) b/2");
    EXPECT_EQ(UserAgent().String(), "");
}

TEST(UserAgent, KestrumText) {
    EXPECT_EQ(NewUserAgent("5.0.0", "production").String(),
              "Kestrum/5.0.0 (production; linux; amd64) " + RuntimeToken());
    EXPECT_EQ(NewUserAgent("5.0.0", "").Tokens()[1], "(; linux; amd64)");
    // The compiler that built this test built the program too.
#if defined(__clang__)
    const std::string want = "clang/14.";
#else
    const std::string want = "gcc/12.";
#endif
    EXPECT_EQ(RuntimeToken().rfind(want, 0), 0u) << RuntimeToken();
}

}  // namespace
}  // namespace useragent
