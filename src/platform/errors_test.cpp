/*
 * Checks the error model through its public functions: identity of payloads, wrapping with %w
 * against flattening with %s, joining that skips nil errors, typed lookup with As, and Result with
 * its ok() test.
 */
#include "platform/errors.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "platform/io.h"
#include "platform/text.h"

namespace platform {
namespace {

// A typed payload with a code, for As to find inside wrapping.
struct StatusError : ErrorData {
    explicit StatusError(int c) : code(c) {}
    std::string Message() const override { return "status " + std::to_string(code); }
    int code;
};

TEST(Errors, NilAndIdentity) {
    Error none;
    EXPECT_FALSE(none);
    Error a = New("boom");
    Error b = New("boom");
    EXPECT_TRUE(a);
    EXPECT_TRUE(Is(a, a));
    EXPECT_FALSE(Is(a, b)) << "same text is not the same error";
    EXPECT_FALSE(Is(none, a));
}

TEST(Errors, WrapKeepsCauseThroughAnyDepthButPercentSDoesNot) {
    Error inner = Errorf("read body: %w", io::ErrUnexpectedEOF);
    Error outer = Errorf("invalid JSON: %w", inner);
    EXPECT_EQ(outer.Message(), "invalid JSON: read body: unexpected EOF");
    EXPECT_TRUE(Is(outer, io::ErrUnexpectedEOF));

    // %s copies only inner's text, so the message is the same but the link to the sentinel is cut
    // and Is fails.
    Error flat = Errorf("error downloading schema: %s", inner);
    EXPECT_EQ(flat.Message(), "error downloading schema: read body: unexpected EOF");
    EXPECT_FALSE(Is(flat, io::ErrUnexpectedEOF));
}

TEST(Errors, JoinSkipsNilAndMatchesEveryPart) {
    Error a = New("first"), b = New("second");
    // A Join of nil errors only is itself no error.
    EXPECT_FALSE(Join({Error(), Error()}));
    Error j = Join({a, Error(), b});
    EXPECT_EQ(j.Message(), "first\nsecond");
    EXPECT_TRUE(Is(j, a));
    EXPECT_TRUE(Is(j, b));
}

TEST(Errors, AsFindsTypedErrorInsideWrapping) {
    Error typed = MakeError<StatusError>(412);
    // As goes depth first: from Errorf's payload into the Join, past New("x"), which is no
    // StatusError, to typed.
    Error outer = Errorf("request: %w", Join({New("x"), typed}));
    const StatusError* s = As<StatusError>(outer);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->code, 412);
    EXPECT_EQ(As<StatusError>(New("plain")), nullptr);
}

TEST(Errors, ResultHoldsValueOrError) {
    Result<int> ok = 5;
    Result<int> bad = New("no");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 5);
    EXPECT_FALSE(ok.error());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "no");
    // Success is asked with ok() alone: a bool conversion of Result would
    // read as the opposite of bool(Error), which is true for a failure.
    static_assert(!std::is_constructible_v<bool, Result<int>>);
    // An Error, in contrast, converts explicitly to bool, true for a failure.
    static_assert(std::is_constructible_v<bool, Error>);
}

}  // namespace
}  // namespace platform
