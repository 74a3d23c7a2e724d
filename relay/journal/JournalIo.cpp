/*
 * Turns single write and pread calls into whole transfers: each loop retries on EINTR and resumes
 * after a short count, and ReadAll builds a full-file read out of repeated ReadAt calls.
 */
#include "relay/journal/JournalIo.h"

#include <unistd.h>

#include <cerrno>

namespace relay::journal {

bool WriteAll(int fd, std::string_view s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero count from write is also a failure, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAt(int fd, uint64_t offset, size_t n, std::string& out) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    // End of file: the string is cut to what was read and the call still succeeds.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return true;
}

bool ReadAll(int fd, std::string& out) {
  out.clear();
  std::string chunk;
  for (;;) {
    // Reading at out.size() starts each 64 KiB chunk where the last one ended; an empty chunk ends
    // the file.
    if (!ReadAt(fd, out.size(), 65536, chunk)) return false;
    if (chunk.empty()) return true;
    out += chunk;
  }
}

}  // namespace relay::journal
