/*
 * Maps the relay status block and writes or reads its little-endian words through std::atomic_ref,
 * with relaxed ordering and no lock. ServiceStatusBlock::Create makes or adopts the named mapping
 * and remembers the name, so that only CloseAndRemove can later delete it. StatusBlockReader maps
 * the same name read-only. Each access checks the mapping and the offset first, so calls on an
 * unmapped object, or with a bad offset, do nothing or return 0.
 */
#include "relay/status/ServiceStatusBlock.h"

#include <atomic>

namespace relay {
namespace {

// The words are shared between processes, so the atomics must work on the memory itself and not
// through a lock held inside one process.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "counters need lock-free 32-bit atomics");
static_assert(std::atomic_ref<int64_t>::is_always_lock_free, "the start time needs a lock-free 64-bit atomic");

// An offset must be 4-aligned and the whole word must fit: 12284 passes (12284 + 4 = 12288), while
// 12288 and 6 are refused.
bool ValidWord(uint32_t offset) { return offset % 4 == 0 && offset + 4 <= kStatusBlockSize; }

}  // namespace

int ServiceStatusBlock::Create(std::string_view name) {
  Close();
  // Clearing the name first means that after a failed Create, CloseAndRemove leaves a block that
  // was refused or never made untouched.
  name_.clear();
  int rc = shm_.Create(name, kStatusBlockSize);
  if (rc != platform::kShmOk) return rc;
  rc = shm_.Map();
  if (rc != platform::kShmOk) {
    shm_.Close();
    return rc;
  }
  base_ = static_cast<unsigned char*>(shm_.Data());
  name_ = std::string(name);
  return 0;
}

void ServiceStatusBlock::CloseAndRemove() {
  Close();
  if (!name_.empty()) platform::SharedMemory::Remove(name_);
  name_.clear();
}

void ServiceStatusBlock::Increment(uint32_t offset) {
  if (!base_ || !ValidWord(offset)) return;
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset)).fetch_add(1, std::memory_order_relaxed);
}

void ServiceStatusBlock::Store(uint32_t offset, uint32_t value) {
  if (!base_ || !ValidWord(offset)) return;
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(base_ + offset)).store(value, std::memory_order_relaxed);
}

void ServiceStatusBlock::SetStartTime(int64_t secondsSince1970) {
  if (!base_) return;
  std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(base_ + kStatStartTime))
      .store(secondsSince1970, std::memory_order_relaxed);
}

void ServiceStatusBlock::Close() {
  // base_ is cleared before the mapping goes away, so every later write is skipped instead of
  // touching unmapped memory.
  base_ = nullptr;
  shm_.Close();
}

int StatusBlockReader::Open(std::string_view name) {
  Close();
  int rc = shm_.OpenReadOnly(name, kStatusBlockSize);
  if (rc != platform::kShmOk) return rc;
  rc = shm_.Map();
  if (rc != platform::kShmOk) {
    shm_.Close();
    return rc;
  }
  base_ = static_cast<const unsigned char*>(shm_.Data());
  return 0;
}

uint32_t StatusBlockReader::Read(uint32_t offset) const {
  if (!base_ || !ValidWord(offset)) return 0;
  // A plain aligned load: lock-free atomic loads never write, so a
  // read-only mapping is enough.
  auto* p = const_cast<uint32_t*>(reinterpret_cast<const uint32_t*>(base_ + offset));
  return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}

int64_t StatusBlockReader::StartTime() const {
  if (!base_) return 0;
  auto* p = const_cast<int64_t*>(reinterpret_cast<const int64_t*>(base_ + kStatStartTime));
  return std::atomic_ref<int64_t>(*p).load(std::memory_order_relaxed);
}

void StatusBlockReader::Close() {
  base_ = nullptr;
  shm_.Close();
}

}  // namespace relay
