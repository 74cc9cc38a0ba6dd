// The release and the deployment stage of this process.
#pragma once

#include <string>

namespace kestrum {

// The program's release, fixed when it is built.
inline constexpr const char* Version = "5.0.0";

// The deployment stage; empty until start-up has validated the configuration,
// then set once on the main thread before any other thread starts, and only
// read afterwards.
extern std::string currentStage;

}  // namespace kestrum
