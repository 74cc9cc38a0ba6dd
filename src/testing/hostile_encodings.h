// Encoded bodies that decode to nothing, as a broken or hostile server sends
// them, written in the percent form of the stand-in's fault language (its
// head= and body= are percent-decoded: testserver/faults.h): the tests that
// ask the stand-in for them take the bytes from here.
#pragma once

#include <string>

namespace testsupport {

// A gzip header (no mtime, Unix) whose flags announce a file name: the
// name is whatever follows, for as long as no zero byte comes.
inline const std::string kGzipHeaderWithName = "%1F%8B%08%08%00%00%00%00%00%03";
// A whole empty gzip member: header, an empty final block, CRC and length 0.
inline const std::string kEmptyGzipMember = "%1F%8B%08%00%00%00%00%00%00%03%03%00%00%00%00%00%00%00%00%00";
// A zstd skippable frame that holds nothing.
inline const std::string kEmptySkippableFrame = "%50%2A%4D%18%00%00%00%00";

}  // namespace testsupport
