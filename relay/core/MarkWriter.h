// MarkWriter: stores the marks of one MT poll (UpdateSubmit, one per row) on
// threads of its own ("lanes", each on a database connection of its own),
// taken in the order the MT thread hands them over, so that the marks' round
// trips to the database overlap each other and the MT thread's work on the
// next rows instead of following one another.
//
// Threads: the MT thread alone calls Hand and Drain; the lanes alone run the
// store and defer functions, lane i with its own index. `queue_`,
// `pending_` and `failed_` are guarded by `m_`. Once a mark of a poll has
// failed, the marks not yet taken go to `defer` (the store queue) in their
// order, and Hand reports the failure so that the poll reads no further row.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace relay {

class MarkWriter {
 public:
  struct Mark {
    uint32_t submitId, msgFmt, segments;
  };
  using Store = std::function<bool(const Mark&, size_t lane)>;  // true when stored
  using Defer = std::function<void(const Mark&)>;  // to be stored later, after what waits already

  MarkWriter(size_t lanes, Store store, Defer defer);
  ~MarkWriter();  // stores or defers what is handed, then ends the thread
  MarkWriter(const MarkWriter&) = delete;
  MarkWriter& operator=(const MarkWriter&) = delete;

  // Queues the mark; false once a mark of this poll has failed (this one is
  // deferred behind it like the rest).
  bool Hand(const Mark& mark);
  // A mark of this poll has failed: the poll reads no further row.
  bool Failed();
  // Waits until every mark handed is stored or deferred and starts a new
  // poll; true when none of this poll failed.
  bool Drain();

 private:
  void Run(size_t lane);

  Store store_;
  Defer defer_;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<Mark> queue_;
  size_t pending_ = 0;  // handed and not yet stored or deferred
  bool failed_ = false;
  bool ending_ = false;
  std::vector<std::thread> lanes_;
};

}  // namespace relay
