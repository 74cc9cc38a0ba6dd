#include "useragent/useragent.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(RuntimeToken().rfind("gcc/12.", 0), 0u) << RuntimeToken();
}

}  // namespace
}  // namespace useragent
