// Framing of one received PDU on a blocking TCPSocket. The wait for a PDU's
// first byte may last one socket time-out (an idle link); once it has begun,
// the rest of its header and its whole body must arrive within one further
// time-out. A PDU cut short leaves the stream unframed: the caller drops the
// link instead of reading on, so no byte of one PDU is ever taken as a header.
#pragma once
#include <chrono>

#include "common/TCPSocket.h"

class PduRead {
 public:
  // A PDU that began but did not arrive whole in time (WSAETIMEDOUT).
  static constexpr int kCutShort = 10060;

  // wholeWithinTimeout: the PDU's clock starts now, not at its first byte, so
  // the wait for the first byte counts too (a login exchange in one time-out).
  PduRead(TCPSocket& sock, int timeoutSeconds, bool wholeWithinTimeout = false);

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

  TCPSocket& m_sock;
  int m_timeoutSeconds;
  bool m_clockStarted;
  std::chrono::steady_clock::time_point m_deadline;
};
