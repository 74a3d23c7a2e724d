// Memory of the library's callback server after bursts: M SPs stay logged
// in while they send bursts of N submits each (W in flight); the server
// counts every PDU in its message callback. Resident size (VmRSS) idle with
// the SPs logged in, at the peak (VmHWM), one and five seconds after each
// burst's last callback, and after the SPs have logged off. The SPs run in a
// child process forked before any server thread exists, so the figures are
// the server's alone.
//
// gwlink_memory [--sps M] [--n N] [--window W] [--bursts B]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CmppRawPeer.h"
#include "ForkedPeer.h"
#include "gwlink/gwlink.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// One logged-in SP's burst: `window` submits in flight until `n` are answered.
bool Burst(int fd, int window, long n) {
  auto submit = Pdu(kSubmit, 0, SubmitBody());
  long sent = 0, answered = 0;
  static std::atomic<uint32_t> seq{2};
  PduReader reader;
  while (answered < n) {
    while (sent < n && sent - answered < window) {
      Put32(submit, 8, seq++);
      if (!SendAll(fd, submit.data(), submit.size())) return false;
      ++sent;
    }
    if (!reader.ReadSome(fd, [&](const unsigned char* pdu, uint32_t) {
          if (Get32(pdu + 4) == kSubmitResp) ++answered;
          return true;
        }))
      return false;
  }
  return true;
}

// The child: "open PORT M" logs M SPs in and answers how many made it;
// "burst W N" runs a burst on each and answers 1 when all were answered;
// "close" logs them off and answers 0.
[[noreturn]] void ChildLoop(int in, int out) {
  FILE* fin = fdopen(in, "r");
  FILE* fout = fdopen(out, "w");
  std::vector<int> fds;
  char verb[16];
  while (std::fscanf(fin, "%15s", verb) == 1) {
    std::string v = verb;
    if (v == "open") {
      unsigned port;
      int m;
      if (std::fscanf(fin, "%u %d", &port, &m) != 2) break;
      static const unsigned char kNoDigest[16] = {};
      for (int i = 0; i < m; ++i) {
        char name[12];
        std::snprintf(name, sizeof name, "%06d", i % 1000000);
        int fd = ConnectAndLogin(static_cast<unsigned short>(port), ConnectBody(name, kNoDigest, 0x30, 0));
        if (fd >= 0) fds.push_back(fd);
      }
      std::fprintf(fout, "%zu\n", fds.size());
    } else if (v == "burst") {
      int w;
      long n;
      if (std::fscanf(fin, "%d %ld", &w, &n) != 2) break;
      std::atomic<int> good{0};
      std::vector<std::thread> sps;
      for (int fd : fds)
        sps.emplace_back([&, fd] {
          if (Burst(fd, w, n)) ++good;
        });
      for (auto& t : sps) t.join();
      std::fprintf(fout, "%d\n", good.load() == static_cast<int>(fds.size()) ? 1 : 0);
    } else if (v == "close") {
      for (int fd : fds) ::close(fd);
      fds.clear();
      std::fprintf(fout, "0\n");
    }
    std::fflush(fout);
  }
  std::_Exit(0);
}

std::atomic<long> g_counted{0};
void CountMessage(gwlink::cmpp_sptosmg) { g_counted.fetch_add(1, std::memory_order_relaxed); }
bool AcceptAll(const char*, const unsigned char*, unsigned int, const char*, unsigned char*, char* serviceCode) {
  std::strcpy(serviceCode, "BENCH");
  return true;
}

double StatusMb(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) / 1024.0;
  return 0;
}
double RssMb() { return StatusMb("VmRSS:"); }
double PeakMb() { return StatusMb("VmHWM:"); }

bool Ask(FILE* to, FILE* from, const std::string& line, long* answer) {
  std::fprintf(to, "%s\n", line.c_str());
  std::fflush(to);
  return std::fscanf(from, "%ld", answer) == 1;
}

void SleepS(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

}  // namespace

int main(int argc, char** argv) {
  int m = 16, w = 256, bursts = 3;
  long n = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sps") m = std::atoi(argv[i + 1]);
    if (a == "--n") n = std::atol(argv[i + 1]);
    if (a == "--window") w = std::atoi(argv[i + 1]);
    if (a == "--bursts") bursts = std::atoi(argv[i + 1]);
  }
  ForkedPeer peer;
  if (!ForkPeer(&ChildLoop, &peer)) return 2;
  FILE* toChild = peer.toChild;
  FILE* fromChild = peer.fromChild;
  FILE* out = peer.out;

  unsigned short port = 0;
  ::close(Listener(&port));  // a free port for the server to bind
  gwlink::CCmppServer server;
  if (server.Start("127.0.0.1", port, &CountMessage, nullptr, &AcceptAll, "000001", "", 10) != 0) return 2;
  SleepS(0.5);
  const double started = RssMb();
  long answer = 0;
  if (!Ask(toChild, fromChild, "open " + std::to_string(port) + " " + std::to_string(m), &answer) || answer != m)
    return 2;
  SleepS(1);
  const double idle = RssMb();
  std::fprintf(out, "gwlink_memory: %d SPs logged in, bursts of %ld submits each (window %d), cores %u\n", m, n, w,
               std::thread::hardware_concurrency());
  std::fprintf(out, "started %.1f MB, idle with the SPs logged in %.1f MB\n", started, idle);
  std::fprintf(out, "%-6s %8s %8s %8s %8s %8s\n", "burst", "seconds", "peak_MB", "+1s_MB", "+5s_MB", "+5s/idle");
  bool ok = true;
  long expected = 0;
  for (int b = 1; b <= bursts && ok; ++b) {
    auto t0 = Clock::now();
    ok = Ask(toChild, fromChild, "burst " + std::to_string(w) + " " + std::to_string(n), &answer) && answer == 1;
    expected += static_cast<long>(m) * n;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (g_counted.load() < expected && Clock::now() < deadline) SleepS(0.001);
    ok = ok && g_counted.load() == expected;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    SleepS(1);
    const double after1 = RssMb();
    SleepS(4);
    const double after5 = RssMb();
    std::fprintf(out, "%-6d %8.2f %8.1f %8.1f %8.1f %7.2fx%s\n", b, seconds, PeakMb(), after1, after5, after5 / idle,
                 ok ? "" : "  FAILED");
    std::fflush(out);
  }
  Ask(toChild, fromChild, "close", &answer);
  SleepS(1);
  std::fprintf(out, "logged off +1s %.1f MB (%.2fx idle)\n", RssMb(), RssMb() / idle);
  server.Release();
  std::fclose(toChild);
  ::waitpid(peer.pid, nullptr, 0);
  std::fclose(out);
  return ok ? 0 : 1;
}
