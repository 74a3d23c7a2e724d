// Framing of one received PDU on a blocking TCPSocket. The wait for a PDU's
// first byte may last one socket time-out (an idle link); once it has begun,
// the rest of its header and its whole body must arrive within one further
// time-out. A PDU cut short leaves the stream unframed: the caller drops the
// link instead of reading on, so no byte of one PDU is ever taken as a header.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/Pages.h"
#include "common/TCPSocket.h"

// What a link's reader has received beyond the PDU it asked for, kept for its
// next reads: one read of the socket then serves every PDU that has arrived.
// One per link, used by that link's reader thread alone, and only once no
// other code reads the socket (after the login); it goes with the link.
class PduStream {
 public:
  static constexpr size_t kCapacity = 64 * 1024;
  // Gives back what a burst left the reader; true when it freed anything.
  using IdleHook = std::function<bool()>;

  size_t Buffered() const { return end_ - begin_; }
  // True when the kept bytes hold a whole PDU of a length that can be framed:
  // the next read then needs no system call and cannot wait.
  bool HoldsWholePdu() const;
  // Forgets what is kept (the socket it came from is gone).
  void Drop() { begin_ = end_ = 0; }
  // Once a wait for the next PDU has found nothing for `after`, the buffer
  // goes back (it is taken again for the next read) and `hook` runs, on the
  // reader's thread; the wait then goes on for the rest of its time-out,
  // which stays what it was. Nothing runs while PDUs keep coming.
  void SetIdleHook(std::chrono::milliseconds after, IdleHook hook) {
    idleAfter_ = after;
    idleHook_ = std::move(hook);
  }
  // Runs on the reader's thread before every read through the stream that
  // has to wait for the socket, also in the middle of a PDU: what the reader
  // holds back for the PDUs after it then never waits on a slow sender.
  using WaitHook = std::function<void()>;
  void SetWaitHook(WaitHook hook) { waitHook_ = std::move(hook); }

 private:
  friend class PduRead;
  // Runs the hook once the link has been quiet: true when memory went back.
  bool GiveBack();
  struct Pages {
    void operator()(char* p) const { GivePages(p, kCapacity); }
  };
  // Taken at the first read and given back while idle: a quiet link holds no buffer.
  std::unique_ptr<char, Pages> buffer_;
  size_t begin_ = 0, end_ = 0;
  std::chrono::milliseconds idleAfter_{0};
  IdleHook idleHook_;
  WaitHook waitHook_;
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
  void BeforeWait() {
    if (m_stream && m_stream->waitHook_) m_stream->waitHook_();
  }

  TCPSocket& m_sock;
  int m_timeoutSeconds;
  bool m_clockStarted;
  std::chrono::steady_clock::time_point m_deadline;
  PduStream* m_stream;
};
