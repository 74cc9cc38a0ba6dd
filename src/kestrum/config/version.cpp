#include "kestrum/config/version.h"

namespace kestrum {

std::string currentStage;

}  // namespace kestrum
