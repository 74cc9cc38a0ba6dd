/*
 * Builds the payloads behind New, Wrap and Join, and walks them for Is. MessageError keeps its own
 * text and its causes; JoinedError has no text of its own and shows its parts one per line. Both
 * hand their causes back through Unwrap, the one path Is and As take to descend.
 */
#include "platform/errors.h"

namespace platform {

// A payload that wraps nothing need not override this.
std::vector<Error> ErrorData::Unwrap() const { return {}; }

namespace {

class MessageError : public ErrorData {
public:
    MessageError(std::string message, std::vector<Error> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}
    std::string Message() const override { return message_; }
    std::vector<Error> Unwrap() const override { return causes_; }

private:
    std::string message_;
    std::vector<Error> causes_;
};

class JoinedError : public ErrorData {
public:
    explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
    std::string Message() const override {
        std::string out;
        for (size_t i = 0; i < errs_.size(); ++i) {
            if (i) out += '\n';
            out += errs_[i].Message();
        }
        return out;
    }
    std::vector<Error> Unwrap() const override { return errs_; }

private:
    std::vector<Error> errs_;
};

}  // namespace

Error New(std::string message) { return Wrap(std::move(message), {}); }

Error Wrap(std::string message, std::vector<Error> causes) {
    // Nil causes are dropped here, so Unwrap never hands a no-error back to Is or As.
    std::erase_if(causes, [](const Error& e) { return !e; });
    return MakeError<MessageError>(std::move(message), std::move(causes));
}

Error Join(const std::vector<Error>& errs) {
    std::vector<Error> kept;
    for (const Error& e : errs) {
        if (e) kept.push_back(e);
    }
    if (kept.empty()) return Error();
    return MakeError<JoinedError>(std::move(kept));
}

bool Is(const Error& err, const Error& target) {
    if (!err) return !target;
    // Equality is shared payload, so equal text alone never matches.
    if (err == target) return true;
    for (const Error& cause : err.Unwrap()) {
        if (Is(cause, target)) return true;
    }
    return false;
}

}  // namespace platform
