/*
 * Builds jobs on the heap from a copy of the resource and its settings, deriving the first request
 * path from them.
 */
#include "kestrum/run/job.h"

namespace kestrum {

Job::Job(const twc::Resource& resource, const ResourceConfig& config)
    : twc::Resource(resource), path(twc::Stream("", config.PageSize, config.Start, config.End)), cfg(config) {}

std::unique_ptr<Job> NewJob(const twc::Resource& resource, const ResourceConfig& config) {
    return std::make_unique<Job>(resource, config);
}

}  // namespace kestrum
