// What the fuzz targets share: a reader that hands the input out in pieces
// whose sizes the input itself chooses, so that every buffer boundary of a
// streaming reader is met, and the fixed clock of the targets.
//
// The targets read only the bytes they are given: they write no files and
// reach no network, so that they can run anywhere, side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/io.h"
#include "platform/time.h"

namespace fuzz {

// Reads data in pieces of 1 to 64 bytes or, when the first byte of the
// input says so, all at once; the piece sizes come from a small generator
// seeded with the first byte, so that one input always reads the same way.
class pieceReader : public platform::io::Reader {
public:
    // The first byte chooses the piece sizes; the rest is the content.
    explicit pieceReader(std::string_view input) {
        if (input.empty()) return;
        seed_ = static_cast<uint8_t>(input.front());
        data_ = input.substr(1);
    }

    std::string_view Content() const { return data_; }

    platform::io::IOResult Read(char* buf, size_t len) override {
        if (len == 0) return {};
        if (pos_ == data_.size()) return {0, platform::io::ErrEOF};
        size_t n = data_.size() - pos_;
        if (seed_ & 1) {  // odd seeds: small pieces
            seed_ = seed_ * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + ((seed_ >> 16) & 63));
        }
        n = std::min(n, len);
        std::copy_n(data_.data() + pos_, n, buf);
        pos_ += n;
        return {n, {}};
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
    uint32_t seed_ = 0;
};

// Monday 17 March 2025, 10:30 in Amsterdam: a fixed current time, so that
// a date text means the same in every run.
inline const platform::Time& fixedNow() {
    static const platform::Time now =
        platform::Time::FromCivil(2025, 3, 17, 10, 30, 0, 0, platform::Zone::Load("Europe/Amsterdam").value());
    return now;
}

}  // namespace fuzz
