// Framing of one received PDU on a blocking TCPSocket. The wait for a PDU's
// first byte may last one socket time-out (an idle link); once it has begun,
// the rest of its header and its whole body must arrive within one further
// time-out. A PDU cut short leaves the stream unframed: the caller drops the
// link instead of reading on, so no byte of one PDU is ever taken as a header.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>

#include "common/TCPSocket.h"

// What a link's reader has received beyond the PDU it asked for, kept for its
// next reads: one read of the socket then serves every PDU that has arrived.
// One per link, used by that link's reader thread alone, and only once no
// other code reads the socket (after the login); it goes with the link.
class PduStream {
 public:
  static constexpr size_t kCapacity = 64 * 1024;
  size_t Buffered() const { return end_ - begin_; }
  // True when the kept bytes hold a whole PDU of a length that can be framed:
  // the next read then needs no system call and cannot wait.
  bool HoldsWholePdu() const;
  // Forgets what is kept (the socket it came from is gone).
  void Drop() { begin_ = end_ = 0; }

 private:
  friend class PduRead;
  std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kCapacity);
  size_t begin_ = 0, end_ = 0;
};

class PduRead {
 public:
  // A PDU that began but did not arrive whole in time (WSAETIMEDOUT).
  static constexpr int kCutShort = 10060;

  // wholeWithinTimeout: the PDU's clock starts now, not at its first byte, so
  // the wait for the first byte counts too (a login exchange in one time-out).
  // stream: the link's kept bytes, read first and refilled with whatever the
  // socket holds; without it, no byte past the PDU is ever read.
  PduRead(TCPSocket& sock, int timeoutSeconds, bool wholeWithinTimeout = false, PduStream* stream = nullptr);

  // Reads `length` header bytes: 0; 5 nothing arrived within the time-out;
  // kCutShort the header began but did not complete; -1 peer closed; else the
  // socket error.
  int ReadHeader(char* buffer, int length);
  // Reads `length` body bytes within what is left of the PDU's time-out: 0;
  // kCutShort; -1 peer closed; else the socket error.
  int ReadBody(char* buffer, int length);

 private:
  // Reads exactly `length` bytes before the deadline; idleWhenEmpty: 5
  // rather than kCutShort when not one byte came.
  int ReadUntilDeadline(char* buffer, int length, bool idleWhenEmpty);
  // One read that does not wait: into `buffer`, or through the stream.
  // Bytes given, 0 peer closed, -1 with errno set.
  long ReadSome(char* buffer, size_t length);
  void StartClock();

  TCPSocket& m_sock;
  int m_timeoutSeconds;
  bool m_clockStarted;
  std::chrono::steady_clock::time_point m_deadline;
  PduStream* m_stream;
};
