// Pool items recycled by the thread that posts them: it takes a free one,
// fills it and posts it, and the pool hands it back once it ran or was
// dropped, so a busy producer allocates no item per post.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ThreadPool.h"

// Owned through shared_ptr by its producer and by each of its items in use,
// so an item the pool still holds after its producer ended keeps the ring
// alive. Only the producing thread calls Take; it alone grows and shrinks `slots_` and
// marks an item in use. Any thread gives an item back (Finished), touching
// that item alone and waking the producer when it waits in TakeFree. A
// reused item keeps what its last use wrote: the producer's fill writes
// every field that the item's worker reads.
template <class Item>
class ItemRing : public std::enable_shared_from_this<ItemRing<Item>> {
 public:
  using Ptr = WorkItemPtr<Item>;

  // Past `maxKept` items in use at once, each further one is a heap item.
  explicit ItemRing(size_t maxKept) : maxKept_(maxKept) {}

  Ptr Take() {
    if (Ptr p = TakeKept()) return p;
    return Ptr(std::make_unique<Item>().release());  // freed by its own Finished
  }

  // Keeps at most `keep` items, freeing those not in use, so that what a
  // burst made the ring grow to goes back once the producer is idle (a later
  // burst grows it again; items still in use stay). Producer only. True when
  // it freed any.
  bool ShrinkTo(size_t keep) {
    size_t kept = 0;
    const size_t before = slots_.size();
    std::erase_if(slots_, [&](const std::unique_ptr<Slot>& s) {
      // A free slot is no longer touched by its Finished: it stored inUse last.
      if (s->inUse.load() || kept < keep) {
        ++kept;
        return false;
      }
      return true;
    });
    cursor_ = 0;
    return slots_.size() != before;
  }

  // A kept item, never a heap one: waits up to `wait` for one to come back
  // once all `maxKept` are in use. Null when none came back in time.
  Ptr TakeFree(std::chrono::milliseconds wait) {
    if (Ptr p = TakeKept()) return p;
    std::unique_lock<std::mutex> g(waitMu_);
    waiting_.store(true);
    Ptr p;
    // Finished stores inUse before it reads waiting_, and this scan follows
    // the store of waiting_: one of the two sees the other.
    returned_.wait_for(g, wait, [&] { return (p = TakeKept()) != nullptr; });
    waiting_.store(false);
    return p;
  }

 private:
  struct Slot : Item {
    std::atomic<bool> inUse{false};
    std::shared_ptr<ItemRing> keep;  // set while in use
    void Finished() override {
      // The ring may go with its last item: nothing of this one is touched after.
      std::shared_ptr<ItemRing> ring = std::move(keep);
      inUse.store(false);
      if (ring->waiting_.load()) {
        { std::lock_guard<std::mutex> g(ring->waitMu_); }
        ring->returned_.notify_one();
      }
    }
  };

  Ptr TakeKept() {
    const size_t n = slots_.size();
    // Items come back mostly in the order they went out: the one after the
    // last taken is usually free.
    for (size_t i = 0; i < n; ++i) {
      size_t k = (cursor_ + i) % n;
      if (slots_[k]->inUse.load()) continue;
      cursor_ = k + 1;
      return Hand(*slots_[k]);
    }
    if (n >= maxKept_) return nullptr;
    slots_.push_back(std::make_unique<Slot>());
    cursor_ = slots_.size();
    return Hand(*slots_.back());
  }

  Ptr Hand(Slot& s) {
    s.inUse.store(true, std::memory_order_relaxed);
    s.keep = this->shared_from_this();
    return Ptr(&s);
  }

  const size_t maxKept_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t cursor_ = 0;
  std::mutex waitMu_;
  std::condition_variable returned_;
  std::atomic<bool> waiting_{false};
};
