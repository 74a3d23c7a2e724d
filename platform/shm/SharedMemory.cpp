#include "platform/shm/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::string ShmPosixName(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  if (name.empty() || name.size() > 250) return {};
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return {};
  std::string posix(1, '/');  // appended, not "/" + name: GCC 12 warns falsely on that
  posix.append(name);
  return posix;
}

int ShmErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kShmOk;
    case ENOENT:
      return kShmNotFound;
    case EACCES:
    case EPERM:
      return kShmAccessDenied;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
      return kShmNoMemory;
    case EINVAL:
    case ENAMETOOLONG:
      return kShmInvalidParameter;
    default:
      return 10000 + err;
  }
}

SharedMemory::~SharedMemory() { Close(); }

int SharedMemory::Create(std::string_view name, size_t size) {
  Close();
  const std::string posix = ShmPosixName(name);
  if (posix.empty() || size == 0) return kShmInvalidParameter;
  existed_ = false;
  int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == EEXIST) {
    existed_ = true;
    fd = shm_open(posix.c_str(), O_RDWR, 0);
  }
  if (fd < 0) return ShmErrorFromErrno(errno);
  if (!existed_) fchmod(fd, 0644);  // whatever the umask says: readers of any user
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ShmErrorFromErrno(e);
  }
  // A block that someone else made beforehand, or that others may write,
  // would let them feed or read whatever the creator writes: never adopt it.
  if (existed_ && (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    existed_ = false;
    return kShmForeign;
  }
  // A new block (or one smaller than asked for) is grown with zero bytes.
  if (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int e = errno;
    ::close(fd);
    return ShmErrorFromErrno(e);
  }
  fd_ = fd;
  size_ = size;
  readOnly_ = false;
  return kShmOk;
}

int SharedMemory::OpenReadOnly(std::string_view name, size_t size) {
  Close();
  const std::string posix = ShmPosixName(name);
  if (posix.empty() || size == 0) return kShmInvalidParameter;
  int fd = shm_open(posix.c_str(), O_RDONLY, 0);
  if (fd < 0) return ShmErrorFromErrno(errno);
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ShmErrorFromErrno(e);
  }
  if (static_cast<size_t>(st.st_size) < size) {
    // Still being made by its creator, or not the block asked for.
    ::close(fd);
    return st.st_size == 0 ? kShmNotFound : kShmInvalidParameter;
  }
  fd_ = fd;
  size_ = size;
  readOnly_ = true;
  existed_ = true;
  return kShmOk;
}

int SharedMemory::Map() {
  if (fd_ < 0) return kShmInvalidParameter;
  if (data_) return kShmOk;
  void* p = mmap(nullptr, size_, readOnly_ ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return ShmErrorFromErrno(errno);
  data_ = p;
  return kShmOk;
}

void SharedMemory::Unmap() {
  if (data_) {
    munmap(data_, size_);
    data_ = nullptr;
  }
}

void SharedMemory::Close() {
  Unmap();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
  existed_ = false;
  readOnly_ = false;
}

int SharedMemory::Remove(std::string_view name) {
  const std::string posix = ShmPosixName(name);
  if (posix.empty()) return kShmInvalidParameter;
  if (shm_unlink(posix.c_str()) != 0) return ShmErrorFromErrno(errno);
  return kShmOk;
}

}  // namespace platform
