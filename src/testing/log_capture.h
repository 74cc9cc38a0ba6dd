// Captures the process-wide log while it lives, directly (each line is
// written before its Print returns), so that a test reads what was logged
// without a flush. Lines may come from any thread, also while the test reads
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/io.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace testsupport {

class LogCapture : public platform::io::Writer {
public:
    LogCapture() { platform::log::SetOutput(this); }
    ~LogCapture() override { platform::log::SetOutput(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    platform::io::IOResult Write(std::string_view data) override {
        platform::MutexLock lock(&mu_);
        text_.append(data);
        return {data.size(), platform::Error()};
    }

    // Everything logged, the date and time prefixes included.
    std::string Text() const {
        platform::MutexLock lock(&mu_);
        return text_;
    }
    // Whether some line holds the text.
    bool Has(std::string_view part) const { return Text().find(part) != std::string::npos; }

    // The lines without their "2006/01/02 15:04:05 " prefix.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        const std::string text = Text();
        size_t start = 0;
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string_view line(text.data() + start, end - start);
            out.emplace_back(line.size() >= kPrefix ? line.substr(kPrefix) : line);
        }
        return out;
    }
    // The lines (without prefix) that contain the text.
    std::vector<std::string> Matching(std::string_view part) const {
        std::vector<std::string> out;
        for (auto& l : Lines()) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    static constexpr size_t kPrefix = 20;  // "2006/01/02 15:04:05 "

    mutable platform::Mutex mu_;
    std::string text_ GUARDED_BY(mu_);
};

}  // namespace testsupport
