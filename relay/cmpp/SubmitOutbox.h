// SubmitOutbox: the submits the submitting thread has handed to one gateway
// connection and that are not yet written. They go out together, several
// PDUs in one send, from whichever thread reaches them first where it may
// write: the submitting thread when nothing else would write them soon, the
// receive thread before it waits for the gateway (the answers due bring it
// back), a release at its drain.
//
// Who touches it when:
//  - Add: the submitting thread, for a connection its search chose, under
//    this class's lock; each record holds the slot the search reserved.
//  - Take and PutBack: a thread that holds the connection's send lock, so
//    batches leave in the order they were added and one writer numbers them.
//  - Recycle: whoever took records, once their hooks have run.
//  - Size: anyone; an atomic copy of the count.
// At most a window in flight and a window queued are ever reserved on a
// link (2 x kWindow + 1), so that bounds what is queued.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "relay/cmpp/CmppRecords.h"

namespace relay {

class SubmitOutbox {
 public:
  using Record = std::unique_ptr<SubmitRecord>;

  // Queues a copy of the record; the count queued afterwards.
  size_t Add(const SubmitRecord& record);
  // The first `most` queued (all by default), in their order, appended to `out`.
  void Take(std::vector<Record>& out, size_t most = SIZE_MAX);
  // Records taken and not written (the socket had no room) go back in front.
  void PutBack(std::vector<Record>& records);
  // Records whose hooks have run keep their storage for the next Add.
  void Recycle(std::vector<Record>& records);
  size_t Size() const { return size_.load(); }

 private:
  static constexpr size_t kSpares = 33;
  std::mutex mu_;
  std::vector<Record> queued_;
  std::vector<Record> spare_;
  std::atomic<size_t> size_{0};  // queued_.size()
};

}  // namespace relay
