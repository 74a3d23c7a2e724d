/*
 * Runs one thread that waits until a write marks the file dirty, syncs the journal's descriptor
 * without the shared lock, then sleeps kIntervalMs. Writes landing during that sleep share the
 * next sync. Writers mark and wake under the lock and notify after releasing it. A descriptor
 * replaced during a sync is parked in retired_ and closed once that sync ends, or by Stop.
 */
#include "relay/journal/JournalFlusher.h"

#include <unistd.h>

#include <chrono>
#include <utility>

namespace relay::journal {

void Flusher::Start() { thread_ = std::thread([this] { Loop(); }); }

void Flusher::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (retired_ >= 0) ::close(std::exchange(retired_, -1));
}

void Flusher::NoteDirtyLocked() {
  if (!dirty_) {
    dirty_ = true;
    wake_ = true;
  }
}

void Flusher::Wake(std::unique_lock<std::mutex>& lk) {
  // wake_ is set only when dirty_ turns true, so later writes before the flusher runs do not
  // notify again.
  const bool wake = std::exchange(wake_, false);
  lk.unlock();
  if (wake) cv_.notify_one();
}

void Flusher::RetireLocked(int fd) {
  if (fd == syncing_)
    retired_ = fd;  // closed after the sync
  else
    ::close(fd);
}

void Flusher::Loop() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    cv_.wait(lk, [&] { return dirty_ || stopping_; });
    if (stopping_) break;
    // Cleared before the sync, so a write made during the sync or the sleep sets it again and
    // causes one more round.
    dirty_ = false;
    // Synced without the lock: a rewrite that replaces it meanwhile leaves
    // it open for this sync.
    const int fd = syncing_ = fd_;
    lk.unlock();
    ::fdatasync(fd);
    lk.lock();
    syncing_ = -1;
    if (retired_ >= 0) ::close(std::exchange(retired_, -1));
    lk.unlock();
    // The sleep is taken without the lock, so writers are not held back while the flusher waits
    // out its interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
    lk.lock();
  }
}

}  // namespace relay::journal
