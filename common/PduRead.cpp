#include "common/PduRead.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wsaerror.h"

PduRead::PduRead(TCPSocket& sock, int timeoutSeconds, bool wholeWithinTimeout, PduStream* stream)
    : m_sock(sock),
      m_timeoutSeconds(timeoutSeconds < 0 ? 0 : timeoutSeconds),
      m_clockStarted(false),
      m_stream(stream) {
  if (wholeWithinTimeout) StartClock();
}

void PduRead::StartClock() {
  m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_timeoutSeconds);
  m_clockStarted = true;
}

bool PduStream::HoldsWholePdu() const {
  constexpr size_t kHeaderLength = 12;  // Total_Length, Command_Id, Sequence_Id
  if (Buffered() < kHeaderLength) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
  const size_t total = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  return total >= kHeaderLength && total <= Buffered();
}

bool PduStream::GiveBack() {
  bool freed = false;
  if (buffer_ && Buffered() == 0) {
    buffer_.reset();
    begin_ = end_ = 0;
    freed = true;
  }
  if (idleHook_ && idleHook_()) freed = true;
  return freed;
}

long PduRead::ReadSome(char* buffer, size_t length) {
  const int fd = static_cast<int>(m_sock.m_hSocket);
  if (m_stream == nullptr) return static_cast<long>(::recv(fd, buffer, length, MSG_DONTWAIT));
  PduStream& s = *m_stream;
  if (s.Buffered() == 0) {
    if (!s.buffer_) s.buffer_.reset(static_cast<char*>(TakePages(PduStream::kCapacity)));
    ssize_t n = ::recv(fd, s.buffer_.get(), PduStream::kCapacity, MSG_DONTWAIT);
    if (n <= 0) return static_cast<long>(n);
    s.begin_ = 0;
    s.end_ = static_cast<size_t>(n);
  }
  const size_t take = std::min(length, s.Buffered());
  std::memcpy(buffer, s.buffer_.get() + s.begin_, take);
  s.begin_ += take;
  return static_cast<long>(take);
}

namespace {

// Outcome of one wait for the socket to become readable.
enum class Wait { Ready, TimedOut, Failed };

// Waits until `fd` is readable or `deadline` has passed; a signal does not end
// the wait. Past the deadline it only looks, without waiting.
Wait WaitReadable(int fd, std::chrono::steady_clock::time_point deadline, int* error) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = platform::WSAGetLastError();
      return Wait::Failed;
    }
    if (ready == 0) return Wait::TimedOut;
    if (p.revents & POLLNVAL) {
      *error = platform::WSAENOTSOCK;
      return Wait::Failed;
    }
    return Wait::Ready;
  }
}

}  // namespace

// Every read is tried first and waited for only when nothing is there: on a
// busy link a PDU then costs one read for its header and one for its body,
// or, through a stream, one read serves all the PDUs that have arrived.
int PduRead::ReadHeader(char* buffer, int length) {
  if (length <= 0) return 0;
  if (m_clockStarted) return ReadUntilDeadline(buffer, length, true);
  const int fd = static_cast<int>(m_sock.m_hSocket);
  std::chrono::steady_clock::time_point idleUntil{};
  bool gaveBack = false;
  for (;;) {
    long n = ReadSome(buffer, static_cast<size_t>(length));
    if (n > 0) {
      // The first bytes start the PDU's clock.
      StartClock();
      return n == length ? 0 : ReadUntilDeadline(buffer + n, length - static_cast<int>(n), false);
    }
    if (n == 0) return TCPSocket::kPeerClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::WSAGetLastError();
    // An idle link may wait for one time-out for its next PDU.
    const auto now = std::chrono::steady_clock::now();
    if (idleUntil == std::chrono::steady_clock::time_point{}) idleUntil = now + std::chrono::seconds(m_timeoutSeconds);
    // A stream with an idle hook first waits only until the link counts as
    // quiet, gives back what it holds, and waits on for the time left.
    auto waitUntil = idleUntil;
    if (m_stream && m_stream->idleHook_ && !gaveBack) waitUntil = std::min(idleUntil, now + m_stream->idleAfter_);
    int error = 0;
    BeforeWait();
    Wait w = WaitReadable(fd, waitUntil, &error);
    if (w == Wait::Failed) return error;
    if (w == Wait::TimedOut) {
      if (waitUntil >= idleUntil) return TCPSocket::kTimeout;
      m_stream->GiveBack();
      gaveBack = true;
    }
  }
}

int PduRead::ReadBody(char* buffer, int length) { return ReadUntilDeadline(buffer, length, false); }

int PduRead::ReadUntilDeadline(char* buffer, int length, bool idleWhenEmpty) {
  const int fd = static_cast<int>(m_sock.m_hSocket);
  int done = 0;
  while (done < length) {
    long n = ReadSome(buffer + done, static_cast<size_t>(length - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n == 0) return TCPSocket::kPeerClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return platform::WSAGetLastError();
    if (std::chrono::steady_clock::now() >= m_deadline) return idleWhenEmpty && done == 0 ? TCPSocket::kTimeout : kCutShort;
    int error = 0;
    BeforeWait();
    Wait w = WaitReadable(fd, m_deadline, &error);
    if (w == Wait::Failed) return error;
    if (w == Wait::TimedOut) return idleWhenEmpty && done == 0 ? TCPSocket::kTimeout : kCutShort;
  }
  return 0;
}
