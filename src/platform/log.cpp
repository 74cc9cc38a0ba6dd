#include "platform/log.h"

#include <mutex>

#include "platform/time.h"

namespace platform::log {

namespace {

std::mutex mu;
io::Writer* output = nullptr;

}  // namespace

void SetOutput(io::Writer* w) {
    std::lock_guard lock(mu);
    output = w;
}

io::Writer& Output() {
    std::lock_guard lock(mu);
    return output ? *output : io::Stderr();
}

std::string Prefix(const Time& t) {
    Civil c = t.Fields();
    return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void Print(std::string_view text) {
    std::string line = Prefix(Time::Now());
    line.append(text);
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(mu);
    (output ? *output : io::Stderr()).Write(line);
}

}  // namespace platform::log
