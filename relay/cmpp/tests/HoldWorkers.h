// Holds every worker of a pool until the test lets them go, so that what is
// posted meanwhile waits in the pool's queue.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/ThreadPool.h"
#include "relay/cmpp/tests/ScriptedGateway.h"

namespace relay::test {

struct HoldWorkers : IWorker {
  std::atomic<bool> open{false};
  void Execute(WorkItem*) override {
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One hold per worker, and true once every worker has taken one.
  bool HoldAll(CThreadPool& pool) {
    const unsigned workers = pool.ThreadCount();
    for (unsigned i = 0; i < workers; ++i)
      if (!pool.Post(this, std::make_unique<WorkItem>())) return false;
    return WaitFor([&] { return pool.BusyCount() == workers; });
  }
};

}  // namespace relay::test
