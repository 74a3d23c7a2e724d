// The relay service's status block: 12288 bytes of named shared memory with
// the start time and the 32-bit counters and state words that the console
// shows. The service writes it (atomic increments and stores, no lock) and
// never reads it back; StatusBlockReader is the console's read-only view.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shm/SharedMemory.h"

namespace relay {

static_assert(std::endian::native == std::endian::little, "the block's words are little-endian");

inline constexpr size_t kStatusBlockSize = 12288;
inline constexpr const char* kStatusBlockName = "Global\\FILEMAP_KESTRELSOFT_CMPP_SRVC";

// Byte offsets of the block's fields.
enum StatusOffset : uint32_t {
  kStatStartTime = 16,             // signed 64-bit, seconds since 1970 UTC
  kStatMOReceived = 44,            // CMPP_DELIVER with Registered_Delivery 0
  kStatMOStored = 48,              // stored by SP_AddDeliver
  kStatMTMarked = 52,              // Submit rows marked by SP_UpdateSubmit
  kStatSubmitSent = 56,            // CMPP_SUBMIT written
  kStatSubmitNotSent = 60,         // submits that failed to be written
  kStatResponseOK = 64,            // CMPP_SUBMIT_RESP with Result 0
  kStatResponseFailed = 68,        // CMPP_SUBMIT_RESP with another Result
  kStatSubmitOutcomeStored = 72,   // outcomes recorded by SP_DelSubmit
  kStatReportReceived = 76,        // status reports handed to the client
  kStatReportStored = 80,          // stored by SP_AddStatusReport
  kStatQueryConnection = 84,       // state words: 1 usable, 0 not
  kStatMTConnection = 88,
  kStatMOConnection = 92,
  kStatSRConnection = 96,
  kStatGateway = 100,              // every configured gateway connection up
  kStatReportDelivered = 104,      // Stat "DELIVRD" (any case)
  kStatReportNotDelivered = 108,   // any other Stat
  kStatMOForwarded = 112,          // MORequest succeeded
  kStatMOForwardFailed = 116,      // MORequest failed
  kStatJournal = 120,              // state word: 1 the journal takes records, 0 it refuses them (full, failing, off)
  kStatSetAside = 124,             // records in the set-aside file (stores the database kept refusing)
};

class ServiceStatusBlock {
 public:
  ServiceStatusBlock() = default;
  ~ServiceStatusBlock() { Close(); }
  ServiceStatusBlock(const ServiceStatusBlock&) = delete;
  ServiceStatusBlock& operator=(const ServiceStatusBlock&) = delete;

  // Creates the block (all zero) or maps the existing one with its contents,
  // and maps it whole. Returns 0 or the Windows error code; on failure the
  // block stays unmapped and every write below is skipped. A block of that
  // name owned by another user or writable by others is refused
  // (platform::kShmForeign).
  int Create(std::string_view name = kStatusBlockName);
  bool IsMapped() const { return base_ != nullptr; }
  // True when Create found the block already there.
  bool AlreadyExisted() const { return shm_.AlreadyExisted(); }

  // Atomic +1 of the counter at offset; nothing when unmapped.
  void Increment(uint32_t offset);
  // Atomic store of a state word; nothing when unmapped.
  void Store(uint32_t offset, uint32_t value);
  void SetStartTime(int64_t secondsSince1970);

  // Unmaps and closes (the name stays for readers and the next start).
  void Close();
  // Unmaps, closes and removes the name of a block that Create made or
  // adopted, so that the next start begins a fresh block and a reader opened
  // after the stop finds none; a reader that holds the block keeps its view.
  void CloseAndRemove();

 private:
  platform::SharedMemory shm_;
  unsigned char* base_ = nullptr;
  std::string name_;  // of the block Create made or adopted; empty otherwise
};

// Read-only view of the block, for the console and the tests.
class StatusBlockReader {
 public:
  StatusBlockReader() = default;
  ~StatusBlockReader() { Close(); }
  StatusBlockReader(const StatusBlockReader&) = delete;
  StatusBlockReader& operator=(const StatusBlockReader&) = delete;

  // Opens and maps the block for reading: 0, or the Windows error code
  // (2 when the block does not exist).
  int Open(std::string_view name = kStatusBlockName);
  bool IsOpen() const { return base_ != nullptr; }
  // Each word read whole (0 when not open).
  uint32_t Read(uint32_t offset) const;
  int64_t StartTime() const;
  void Close();

 private:
  platform::SharedMemory shm_;
  const unsigned char* base_ = nullptr;
};

}  // namespace relay
