// Content encodings of response bodies.
#pragma once

#include <string>

namespace testserver {

// gzip in the given number of concatenated members (at least 1).
std::string Gzip(const std::string& data, int members = 1);
// One Zstandard frame. With a windowLog, the frame names a window of that
// many bits (2^windowLog bytes) and no content size, as an encoder that
// streams a body of unknown length with that window writes it: its decoder
// is asked for the whole window.
std::string Zstd(const std::string& data, int windowLog = 0);
// A piece of a gzip or zstd body ("gzip", "zstd") that takes some 32 KiB
// and decodes to one blank, as a hostile server sends it: a gzip member whose
// header holds a file name of 32 KiB, or a skippable frame of 32 KiB and
// then a frame of the blank. Repeated, a body that goes on giving a little.
std::string SparseBlank(const std::string& encoding);

}  // namespace testserver
