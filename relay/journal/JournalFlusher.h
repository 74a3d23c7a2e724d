// The journal's flusher: a thread that syncs the file to the disk
// (fdatasync) once a write has made it dirty, at most every kIntervalMs, so a
// writer pays only its write(2) and the flusher is woken once per flush.
//
// Threads: its state is guarded by the journal's lock. Start is called by
// Journal::Open and Stop by the journal's destructor (not under the lock).
// NoteDirtyLocked and RetireLocked are called by any writing thread under the
// lock; Wake by that thread as it lets go of the lock. The flusher thread
// syncs the descriptor it noted without the lock; one retired meanwhile (a
// rewrite put a new file in its place) stays open until that sync is done.
#pragma once
#include <condition_variable>
#include <mutex>
#include <thread>

namespace relay::journal {

class Flusher {
 public:
  static constexpr int kIntervalMs = 5;

  // `mu` is the journal's lock and `fd` its descriptor, read under that lock.
  Flusher(std::mutex& mu, const int& fd) : mu_(mu), fd_(fd) {}
  ~Flusher() { Stop(); }
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  void Start();
  // Ends the thread once its sync is done and closes what it left retired.
  void Stop();
  // A write reached the file: it is to be synced.
  void NoteDirtyLocked();
  // Lets go of `lk`, then wakes the flusher if a write since asked for it
  // (outside the lock: a woken flusher would only block on it).
  void Wake(std::unique_lock<std::mutex>& lk);
  // Closes `fd`, a descriptor the journal replaced, or leaves that to the
  // flusher if it is syncing it now.
  void RetireLocked(int fd);

 private:
  void Loop();

  std::mutex& mu_;
  const int& fd_;
  std::condition_variable cv_;
  bool dirty_ = false;
  bool wake_ = false;      // dirty since the last wake: the flusher is to be woken
  bool stopping_ = false;
  int syncing_ = -1;       // the descriptor being synced without the lock
  int retired_ = -1;       // a replaced descriptor closed after that sync
  std::thread thread_;
};

}  // namespace relay::journal
