// Captures the process-wide log while it lives.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "platform/io.h"
#include "platform/log.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture() { platform::log::SetOutput(&w_); }
    ~LogCapture() { platform::log::SetOutput(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines without their date and time prefix.
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        std::stringstream ss(w_.Text());
        std::string line;
        while (std::getline(ss, line)) out.push_back(line.size() > 20 ? line.substr(20) : line);
        return out;
    }
    // The lines that contain the text.
    std::vector<std::string> Matching(const std::string& text) const {
        std::vector<std::string> out;
        for (auto& l : Lines()) {
            if (l.find(text) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    platform::io::StringWriter w_;
};

}  // namespace testsupport
