// Whole writes and reads of a journal descriptor, carried on across EINTR and
// short counts. Any thread; the caller keeps the descriptor open meanwhile.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay::journal {

// All of `s`, or false with errno (part of it may be written).
bool WriteAll(int fd, std::string_view s);
// Up to `n` bytes from `offset`, fewer at the end of the file; false with errno.
bool ReadAt(int fd, uint64_t offset, size_t n, std::string& out);
// The whole file from its start; false with errno.
bool ReadAll(int fd, std::string& out);

}  // namespace relay::journal
