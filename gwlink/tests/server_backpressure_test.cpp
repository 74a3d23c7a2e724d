// Back-pressure of the gateway side: a link's reader with all of its pool
// tasks waiting for the message callback stops reading, so TCP holds the SP
// back, memory stays bounded, and once the callback catches up every submit
// is answered and handed over exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "test_support.h"

using namespace gwlink;
using namespace gwtest;

namespace {

constexpr int kTasksPerLink = 64;  // the server's tasks per link

std::mutex gateMu;
std::condition_variable gateCv;
bool gateOpen = false;
std::mutex seenMu;
std::map<uint32_t, int> seen;  // callbacks by Sequence_Id

void SetGate(bool open) {
  {
    std::lock_guard<std::mutex> g(gateMu);
    gateOpen = open;
  }
  gateCv.notify_all();
}

// A slow callback: held at the gate, then 2 ms per message.
void SlowCallback(cmpp_sptosmg msg) {
  {
    std::unique_lock<std::mutex> g(gateMu);
    gateCv.wait(g, [] { return gateOpen; });
  }
  std::this_thread::sleep_for(2ms);
  std::lock_guard<std::mutex> g(seenMu);
  ++seen[msg.Sequence_Id];
}

void QuietLog(const char*, ...) {}

long ResidentKb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

TEST(ServerBackPressure, AReaderWhoseTasksAreAllInUseStopsReading) {
  SetGate(false);
  {
    std::lock_guard<std::mutex> g(seenMu);
    seen.clear();
  }
  SetKnownSps({{"SP0001", {"pw1", "1065"}}});
  const unsigned short port = FreePort();
  CCmppServer server;
  ASSERT_EQ(server.Start("127.0.0.1", port, SlowCallback, QuietLog, CheckLogin, "123456", "MISC", 5), 0);
  RawSp sp;
  uint32_t status = 9;
  ASSERT_EQ(sp.Login(port, "SP0001", "pw1", 0x30, &status), 0);
  const long residentBefore = ResidentKb();

  // 6000 submits of 3.5 KB each (100 destinations), far more than the
  // socket buffers hold: the writer must be held back.
  const int total = 6000;
  const std::vector<unsigned char> body = SubmitBody(100, std::string(140, 'x'));
  std::atomic<int> sent{0};
  std::mutex answersMu;
  std::map<uint32_t, int> answers;  // CMPP_SUBMIT_RESP by Sequence_Id
  std::atomic<int> answered{0};
  std::thread writer([&] {
    // One buffer for all: the test's own allocations stay out of the figure.
    std::vector<unsigned char> pdu = MakePdu(CMPP_SUBMIT, 0, body);
    for (int i = 1; i <= total; ++i) {
      PutU32(pdu, 8, static_cast<uint32_t>(i));
      if (sp.sock.Send(reinterpret_cast<const char*>(pdu.data()), static_cast<int>(pdu.size()), 60) != 0) break;
      ++sent;
    }
  });
  std::thread reader([&] {
    while (answered < total) {
      auto resp = ReadPdu(sp.sock, 60);
      if (resp.size() != 24 || U32At(resp, 4) != CMPP_SUBMIT_RESP || U32At(resp, 20) != 0) break;
      std::lock_guard<std::mutex> g(answersMu);
      ++answers[U32At(resp, 8)];
      ++answered;
    }
  });
  // Whatever an assertion ends, the callbacks are let go and the threads joined.
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    SetGate(true);
    ::shutdown(static_cast<int>(sp.sock.m_hSocket), SHUT_RDWR);
    writer.join();
    reader.join();
    server.Release();
  }};

  // The callback holds every task: exactly the link's tasks were read and
  // answered, then reading stopped.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (answered < kTasksPerLink && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(answered.load(), kTasksPerLink);
  std::this_thread::sleep_for(1s);  // a while for reading to go on, which it must not
  EXPECT_EQ(answered.load(), kTasksPerLink);
  EXPECT_LT(sent.load(), total);  // TCP flow control reached the SP
  EXPECT_LT(ResidentKb() - residentBefore, 8 * 1024);  // unbounded, it would be 21 MB of tasks and more

  // Let the callback go: every submit is answered once and handed over once.
  SetGate(true);
  const auto end = std::chrono::steady_clock::now() + 120s;
  auto handed = [&] {
    std::lock_guard<std::mutex> g(seenMu);
    return seen.size();
  };
  while ((answered < total || handed() < static_cast<size_t>(total)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), total);
  ASSERT_EQ(answered.load(), total);
  std::lock_guard<std::mutex> a(answersMu);
  std::lock_guard<std::mutex> s(seenMu);
  ASSERT_EQ(answers.size(), static_cast<size_t>(total));
  ASSERT_EQ(seen.size(), static_cast<size_t>(total));
  for (uint32_t i = 1; i <= static_cast<uint32_t>(total); ++i) {
    EXPECT_EQ(answers[i], 1) << i;
    EXPECT_EQ(seen[i], 1) << i;
  }
}
