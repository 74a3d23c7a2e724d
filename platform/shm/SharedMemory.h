// Named blocks of shared memory, the stand-in for named file mappings: a
// Windows name such as "Global\NAME" (or "Local\NAME", or a bare "NAME")
// becomes the POSIX object "/NAME", created with mode 0644 so that any user
// can read it. Results are Windows error codes: 0 done, 2 no such block,
// 5 access denied, 87 bad name or size, 8 out of memory.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

inline constexpr int kShmOk = 0;
inline constexpr int kShmNotFound = 2;        // ERROR_FILE_NOT_FOUND
inline constexpr int kShmAccessDenied = 5;    // ERROR_ACCESS_DENIED
inline constexpr int kShmNoMemory = 8;        // ERROR_NOT_ENOUGH_MEMORY
inline constexpr int kShmInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
// Create met a block of that name that another user owns or that others may
// write: it is not used. Reported as access denied.
inline constexpr int kShmForeign = kShmAccessDenied;

// The POSIX name for a Windows object name; empty when it cannot be one.
std::string ShmPosixName(std::string_view windowsName);

// Windows error code for an errno of the shared-memory calls.
int ShmErrorFromErrno(int err);

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Creates the block, zero-filled, or opens it with its contents when the
  // name exists already (then AlreadyExisted() is true, as
  // ERROR_ALREADY_EXISTS would tell). Read-write. Returns an error code;
  // kShmForeign for an existing block not owned by this user or open to
  // writers other than its owner.
  int Create(std::string_view name, size_t size);
  // Opens an existing block for reading; 2 when there is none (or it is not
  // yet sized by its creator).
  int OpenReadOnly(std::string_view name, size_t size);

  // Maps the whole block; returns an error code. Map() after Map() is a no-op.
  int Map();
  void Unmap();
  // Unmaps and closes; the block itself stays until Remove().
  void Close();
  // Deletes the name; mappings still held stay valid until unmapped.
  static int Remove(std::string_view name);

  bool IsOpen() const { return fd_ >= 0; }
  bool AlreadyExisted() const { return existed_; }
  bool ReadOnly() const { return readOnly_; }
  size_t Size() const { return size_; }
  void* Data() const { return data_; }

 private:
  int fd_ = -1;
  size_t size_ = 0;
  bool readOnly_ = false;
  bool existed_ = false;
  void* data_ = nullptr;
};

}  // namespace platform
