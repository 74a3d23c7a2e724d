// The recursive lock classes of the CMPP engines: an abstract lock and the
// critical section behind it, plus a scoped guard.
#pragma once
#include <mutex>

class MySync {
 public:
  virtual ~MySync() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// Recursive: the holder may lock again and must unlock as often.
class MyCriticalSection : public MySync {
 public:
  void Lock() override { m_.lock(); }
  void Unlock() override { m_.unlock(); }
  // Takes the lock only when it is free (or held by this thread already).
  bool TryLock() { return m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

class MyLockGuard {
 public:
  explicit MyLockGuard(MySync& s) : s_(s) { s_.Lock(); }
  // Takes over a lock the caller holds already (e.g. from TryLock).
  MyLockGuard(MySync& s, std::adopt_lock_t) : s_(s) {}
  ~MyLockGuard() { s_.Unlock(); }
  MyLockGuard(const MyLockGuard&) = delete;
  MyLockGuard& operator=(const MyLockGuard&) = delete;

 private:
  MySync& s_;
};
