// Error values: the one error model of the program.
//
// An Error is a cheap, copyable handle; a default-constructed Error means "no
// error". Errors carry a message and may wrap one cause (Errorf with %w) or
// several (Join). Identity matters: a sentinel such as io::EOF is one
// process-wide value, and Is() finds it through any depth of wrapping. Typed
// errors derive from ErrorData and are found with As<T>().
//
// Error and Result are [[nodiscard]]: a failure is handled, passed on, or
// dropped on purpose with IgnoreError and a comment that says why.
//
// Thread-safety: Error values are immutable once built and may be shared
// between threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform {

class Error;

// The payload behind an Error. Derive from it for typed errors.
class ErrorData {
public:
    virtual ~ErrorData() = default;
    virtual std::string Message() const = 0;
    // The causes this error wraps, nearest first; empty when it wraps nothing.
    virtual std::vector<Error> Unwrap() const;
};

class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::shared_ptr<const ErrorData> data) : data_(std::move(data)) {}

    // True when this is an error (not "no error").
    explicit operator bool() const { return data_ != nullptr; }

    // The full message; empty for no error.
    std::string Message() const { return data_ ? data_->Message() : std::string(); }
    std::string String() const { return Message(); }

    const ErrorData* Data() const { return data_.get(); }
    std::vector<Error> Unwrap() const { return data_ ? data_->Unwrap() : std::vector<Error>{}; }

    // Identity: two handles are equal when they share one payload.
    friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

private:
    std::shared_ptr<const ErrorData> data_;
};

// A plain error with a message and no cause.
Error New(std::string message);

// An error with its own message that wraps the given causes (used by Errorf).
Error Wrap(std::string message, std::vector<Error> causes);

// Joins the non-nil errors; their messages are joined by "\n". No error when
// all are nil.
Error Join(const std::vector<Error>& errs);

// True when err or any error it wraps, at any depth, is target.
bool Is(const Error& err, const Error& target);

// The first error in err's tree (depth first, err itself first) whose payload
// is a T; nullptr when there is none.
template <class T>
const T* As(const Error& err) {
    if (!err) return nullptr;
    if (auto* t = dynamic_cast<const T*>(err.Data())) return t;
    for (const Error& cause : err.Unwrap()) {
        if (auto* t = As<T>(cause)) return t;
    }
    return nullptr;
}

// Creates an error of a typed payload.
template <class T, class... Args>
Error MakeError(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error err) : v_(std::move(err)) {}

    // The only test for success: Result has no bool conversion, so that it
    // cannot be read as the opposite of bool(Error).
    bool ok() const { return v_.index() == 0; }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    Error error() const { return ok() ? Error() : std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Drops an error on purpose. Each call says at its site why the failure
// cannot matter there (a clean-up after an earlier failure, say).
inline void IgnoreError(const Error&) {}

}  // namespace platform
