#pragma once
// What the end-to-end bench reads about processes: CPU seconds and peak memory; and
// percentiles of a sample.

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tovanel::bench {

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_THREAD.
double own_cpu(int who);

// User and system CPU seconds of another process, from /proc/<pid>/stat.
double process_cpu(pid_t pid);

// Peak resident memory (VmHWM) in MiB of a process, "self" for this one.
double peak_mib(const std::string& pid);

// Starts this process's peak resident memory afresh, so that each row gets its own figure.
void reset_own_peak();

// The value at fraction `p` (0 to 1) of the sorted sample; 0 for an empty one.
double percentile(std::vector<double> values, double p);

}  // namespace tovanel::bench
