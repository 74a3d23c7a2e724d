// A CMPPClient for tests: records every hook call and log line.
#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "relay/cmpp/CMPPClient.h"

namespace relay::test {

// A class derived from it releases in its own destructor too: the pool's
// workers make virtual calls on the client until the release has drained them.
class TestClient : public CMPPClient {
 public:
  // Release runs before CMPPClient's destructor starts, while the overridden hooks and the members
  // they touch still exist.
  ~TestClient() override { Release(); }

  // Formats into a fixed 2048-byte buffer, where vsnprintf truncates longer output, outside the
  // lock. Only the append to lines is guarded, so the hooks and the test thread can log at the
  // same time.
  void LogWrite(const char* format, ...) override {
    char text[2048];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(mutex);
    lines.emplace_back(text);
  }
  // The counters are atomics, so the hooks that only count need no mutex and tests can poll them
  // while the workers run.
  void OnConnected(CMPPConnection*) override { ++connected; }
  void OnLoginFailed(CMPPConnection*, int result) override {
    lastLoginFailure = result;
    ++loginFailed;
  }
  void OnConnectionClosed(CMPPConnection*) override {
    std::lock_guard<std::mutex> g(mutex);
    events.push_back("closed");
    ++closed;
  }
  // The optional onSubmit callback runs first, so a test can block a worker inside a connection's
  // send. The hook then returns whatever allowSubmit holds at that moment.
  int OnSubmit(CMPPConnection* c, const SubmitRecord& r) override {
    if (onSubmit) onSubmit(c, r);
    return allowSubmit.load();
  }
  void OnSubmitOK(CMPPConnection*, const SubmitRecord&) override { ++submitOk; }
  void OnSubmitFail(CMPPConnection*, const SubmitRecord& r) override {
    lastSubmitError = static_cast<int>(r.LastError);
    ++submitFail;
  }
  // Only byte 7 of the Msg_Id is kept, which is enough to tell apart answers whose ids differ in
  // their last byte.
  void OnSubmitResp(CMPPConnection*, const uint8_t msgId[8], uint32_t result, uint32_t seq) override {
    std::lock_guard<std::mutex> g(mutex);
    answers.push_back({msgId[7], result, seq});
  }
  void OnDeliver(CMPPConnection*, const DeliverRecord& r) override {
    std::lock_guard<std::mutex> g(mutex);
    // The copy is capped at 160 bytes, so a Msg_Length above 160 never reads past that much
    // content.
    mos.emplace_back(reinterpret_cast<const char*>(r.Msg_Content), r.Msg_Length < 160 ? r.Msg_Length : 160);
  }
  void OnStatusReport(CMPPConnection*, const DeliverRecord& r) override {
    std::lock_guard<std::mutex> g(mutex);
    reports.emplace_back(r.Report().Stat);
  }

  // Returns a copy taken under the lock, so callers such as LinesContaining can scan it while the
  // hooks keep appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mutex);
    return lines;
  }
  size_t LinesContaining(const std::string& part) {
    size_t n = 0;
    for (auto& l : Lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }

  struct Answer {
    uint8_t msgIdLow;
    uint32_t result, seq;
  };
  // Guards the four string vectors and answers; tests that read answers directly lock it
  // themselves.
  std::mutex mutex;
  std::vector<std::string> lines, events, mos, reports;
  std::vector<Answer> answers;
  std::atomic<int> connected{0}, loginFailed{0}, lastLoginFailure{0}, closed{0};
  std::atomic<int> submitOk{0}, submitFail{0}, lastSubmitError{0};
  std::atomic<int> allowSubmit{1};
  std::function<void(CMPPConnection*, const SubmitRecord&)> onSubmit;
};

}  // namespace relay::test
