#include "kestrum/startup/version.h"

namespace kestrum {

std::string currentStage;

}  // namespace kestrum
