// Load benchmark of CCmppServer: M SPs, each keeping W submits in flight until
// N are answered, against the library server with no message callback, with
// a callback that only counts, and against a bare loopback server in the same
// binary (one thread per SP, blocking recv/send, a canned CMPP_SUBMIT_RESP per
// CMPP_SUBMIT). The SPs run in a child process forked before any server
// thread exists, so the CPU, context switches and peak RSS of this process
// are the server's alone.
//
// gwlink_load [--n N] [--sps "1 4 16"] [--windows "16 256"]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CmppRawPeer.h"
#include "Usage.h"
#include "gwlink/gwlink.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// The child: reads "port m w n" lines, answers "seconds ok" per line.
void ChildLoop(int in, int out) {
  FILE* fin = fdopen(in, "r");
  FILE* fout = fdopen(out, "w");
  unsigned port;
  int m, w;
  long n;
  while (std::fscanf(fin, "%u %d %d %ld", &port, &m, &w, &n) == 4) {
    std::atomic<int> good{0};
    auto t0 = Clock::now();
    std::vector<std::thread> sps;
    for (int i = 0; i < m; ++i)
      sps.emplace_back([&, i] {
        static const unsigned char kNoDigest[16] = {};
        char name[7];
        std::snprintf(name, sizeof name, "%06d", i);
        if (RunSp(static_cast<unsigned short>(port), ConnectBody(name, kNoDigest, 0x30, 0), w, n)) ++good;
      });
    for (auto& t : sps) t.join();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(fout, "%.6f %d\n", s, good.load() == m ? 1 : 0);
    std::fflush(fout);
  }
  std::_Exit(0);
}

// ---- the servers (in the parent) ----

// The bare baseline: one thread per connection, a canned answer per submit.
class BareServer {
 public:
  bool Start(unsigned short* port) {
    fd_ = Listener(port);
    if (fd_ < 0) return false;
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([c] { Serve(c); });
      }
    });
    return true;
  }
  void Stop() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }

 private:
  static void Serve(int fd) {
    std::vector<unsigned char> connectResp = Pdu(kConnectResp, 0, std::vector<unsigned char>(21, 0));
    std::vector<unsigned char> submitResp = Pdu(kSubmitResp, 0, std::vector<unsigned char>(12, 0));
    unsigned char head[kHeader];
    std::vector<unsigned char> body(4096);
    uint64_t msgId = 0;
    while (RecvAll(fd, head, kHeader)) {
      uint32_t len = Get32(head), cmd = Get32(head + 4), seq = Get32(head + 8);
      if (len < kHeader || len - kHeader > body.size() || !RecvAll(fd, body.data(), len - kHeader)) break;
      std::vector<unsigned char>* answer = cmd == kConnect ? &connectResp : cmd == kSubmit ? &submitResp : nullptr;
      if (!answer) continue;
      Put32(*answer, 8, seq);
      if (cmd == kSubmit) std::memcpy(answer->data() + kHeader, &++msgId, 8);
      if (!SendAll(fd, answer->data(), answer->size())) break;
    }
    ::close(fd);
  }
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only until Stop joins it
};

std::atomic<long> g_counted{0};
void CountMessage(gwlink::cmpp_sptosmg) { g_counted.fetch_add(1, std::memory_order_relaxed); }
bool AcceptAll(const char*, const unsigned char*, unsigned int, const char*, unsigned char*, char* serviceCode) {
  std::strcpy(serviceCode, "BENCH");
  return true;
}

void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }
long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

struct Result {
  double rate = 0, cpuPer100k = 0, switchesPerSubmit = 0;
  long rssKb = 0;
  bool ok = false;
};

enum class Mode { Bare, NoCallback, Counting };

Result RunCase(Mode mode, int m, int w, long n, FILE* toChild, FILE* fromChild) {
  unsigned short port = 0;
  BareServer bare;
  gwlink::CCmppServer server;
  g_counted = 0;
  if (mode == Mode::Bare) {
    if (!bare.Start(&port)) return {};
  } else {
    int probe = Listener(&port);  // a free port for the server to bind
    ::close(probe);
    if (server.Start("127.0.0.1", port, mode == Mode::Counting ? &CountMessage : nullptr, nullptr, &AcceptAll,
                     "000001", "", 10) != 0)
      return {};
  }
  ResetPeakRss();
  bench::Usage before = bench::UsageNow();
  std::fprintf(toChild, "%u %d %d %ld\n", port, m, w, n);
  std::fflush(toChild);
  double seconds = 0;
  int ok = 0;
  if (std::fscanf(fromChild, "%lf %d", &seconds, &ok) != 2) return {};
  if (mode == Mode::Counting) {
    // Answers go out before the callback runs: wait for the pool to catch up.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (g_counted.load() < m * n && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok = ok && g_counted.load() == m * n;
  }
  bench::Usage after = bench::UsageNow();
  Result r;
  const double total = static_cast<double>(m) * static_cast<double>(n);
  r.rate = total / seconds;
  r.cpuPer100k = (after.cpu - before.cpu) * 100000.0 / total;
  r.switchesPerSubmit = static_cast<double>(after.Switches() - before.Switches()) / total;
  r.rssKb = PeakRssKb();
  r.ok = ok != 0;
  if (mode == Mode::Bare)
    bare.Stop();
  else
    server.Release();
  return r;
}

std::vector<int> Ints(const char* text) {
  std::vector<int> v;
  std::istringstream in(text);
  for (int x; in >> x;) v.push_back(x);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  std::vector<int> sps{1, 4, 16}, windows{16, 256};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--n") n = std::atol(argv[i + 1]);
    if (a == "--sps") sps = Ints(argv[i + 1]);
    if (a == "--windows") windows = Ints(argv[i + 1]);
  }
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 2;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    ChildLoop(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  FILE* toChild = fdopen(down[1], "w");
  FILE* fromChild = fdopen(up[0], "r");

  std::printf("gwlink_load: N = %ld submits per SP, cores %u\n", n, std::thread::hardware_concurrency());
  std::printf("%-10s %3s %4s %10s %7s %10s %7s %8s %8s\n", "server", "M", "W", "submits/s", "ratio", "cpu/100k",
              "ratio", "cs/sub", "rss_MB");
  bool allOk = true;
  std::map<int, double> noCallbackRate;  // by M at the last W, for the scaling figure
  for (int w : windows) {
    for (int m : sps) {
      Result base;
      for (Mode mode : {Mode::Bare, Mode::NoCallback, Mode::Counting}) {
        Result r = RunCase(mode, m, w, n, toChild, fromChild);
        if (mode == Mode::Bare) base = r;
        if (mode == Mode::NoCallback) noCallbackRate[m] = r.rate;
        allOk = allOk && r.ok;
        const char* name = mode == Mode::Bare ? "bare" : mode == Mode::NoCallback ? "gwlink" : "gwlink+cb";
        std::printf("%-10s %3d %4d %10.0f %6.2fx %9.2fs %6.2fx %8.2f %8.1f%s\n", name, m, w, r.rate,
                    base.rate > 0 ? r.rate / base.rate : 0, r.cpuPer100k,
                    base.cpuPer100k > 0 ? r.cpuPer100k / base.cpuPer100k : 0, r.switchesPerSubmit,
                    static_cast<double>(r.rssKb) / 1024.0, r.ok ? "" : "  FAILED");
        std::fflush(stdout);
      }
    }
    if (noCallbackRate.count(1) && noCallbackRate.count(16) && noCallbackRate[1] > 0)
      std::printf("W=%d: gwlink 16 SPs / 1 SP = %.2fx\n", w, noCallbackRate[16] / noCallbackRate[1]);
  }
  std::fclose(toChild);
  int status = 0;
  ::waitpid(child, &status, 0);
  return allOk ? 0 : 1;
}
