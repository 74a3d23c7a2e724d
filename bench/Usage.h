// CPU time and context switches of this process or of the calling thread
// (getrusage), for the benchmarks' per-submit figures.
#pragma once
#include <sys/resource.h>

namespace bench {

struct Usage {
  double cpu = 0;        // user + system seconds
  long voluntary = 0;    // sleeps: waits for a lock, a read, a timer
  long involuntary = 0;  // preemptions
  long Switches() const { return voluntary + involuntary; }
};

// who: RUSAGE_SELF (the whole process) or RUSAGE_THREAD (the caller).
inline Usage UsageNow(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  Usage r;
  r.cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  r.voluntary = u.ru_nvcsw;
  r.involuntary = u.ru_nivcsw;
  return r;
}

}  // namespace bench
