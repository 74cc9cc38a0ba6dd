#include "kestrum/run/pipeline.h"

namespace kestrum {

const platform::Error errDownloadCanceledByProcessing = platform::New("download canceled by processing worker");

}  // namespace kestrum
