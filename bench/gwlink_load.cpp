// Load benchmark of the library's two sides.
//
// Server: M SPs, each keeping W submits in flight until N are answered,
// against CCmppServer with no message callback, with a callback that only
// counts, and against a bare loopback server in the same binary (one thread
// per SP, blocking recv into a buffer that frames every PDU one recv brings,
// one send of a canned CMPP_SUBMIT_RESP per CMPP_SUBMIT). The SPs run in a
// child process forked before any server thread exists, so the CPU, context
// switches and peak RSS of this process are the server's alone.
//
// Client: C clients, each keeping W submits in flight until N are answered,
// against the bare server, now run in the child: CCmppClient (Submit from one
// thread per client, answers counted in the message callback) against a bare
// client (the same buffered SP the server cases use). This process then
// holds the clients alone. The last client case, gwlink-gw, is the library
// on both ends: CCmppClient against a CCmppServer in the child, no socket
// option set by this program on either side, and a caller that pauses until
// a quarter of its window is free, as the other client cases do: the case
// in which an end that lets Nagle's algorithm hold a small answer back
// waits for the peer's delayed acknowledgement.
//
// gwlink_load [--n N] [--sps "1 4 16"] [--windows "16 256"] [--clients "1 4"]
//             [--reps R] [--client-only bare|bare-async|gwlink|gwlink-gw]
// (an empty list skips that side; --client-only runs that client alone)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CmppRawPeer.h"
#include "ForkedPeer.h"
#include "Usage.h"
#include "gwlink/gwlink.h"

namespace {

using namespace bench;
using Clock = std::chrono::steady_clock;

// ---- the servers (in the parent) ----

// The bare baseline: one thread per connection reading through a buffer, one
// send of a canned answer per request. Each connection's Msg_Ids carry its
// accept order in their top 16 bits, so clients can tell their answers apart.
class BareServer {
 public:
  bool Start(unsigned short* port) {
    fd_ = Listener(port);
    if (fd_ < 0) return false;
    accept_ = std::thread([this] {
      for (uint64_t index = 0;; ++index) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns_.emplace_back([c, index] { Serve(c, index); });
      }
    });
    return true;
  }
  void Stop() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : conns_) t.join();
    conns_.clear();
    ::close(fd_);
  }

 private:
  static void Serve(int fd, uint64_t index) {
    std::vector<unsigned char> connectResp = Pdu(kConnectResp, 0, std::vector<unsigned char>(21, 0));
    std::vector<unsigned char> submitResp = Pdu(kSubmitResp, 0, std::vector<unsigned char>(12, 0));
    uint64_t msgId = index << 48;
    PduReader reader;
    while (reader.ReadSome(fd, [&](const unsigned char* pdu, uint32_t) {
      uint32_t cmd = Get32(pdu + 4), seq = Get32(pdu + 8);
      std::vector<unsigned char>* answer = cmd == kConnect ? &connectResp : cmd == kSubmit ? &submitResp : nullptr;
      if (!answer) return true;
      Put32(*answer, 8, seq);
      if (cmd == kSubmit) {
        ++msgId;
        std::memcpy(answer->data() + kHeader, &msgId, 8);
      }
      return SendAll(fd, answer->data(), answer->size());
    })) {
    }
    ::close(fd);
  }
  int fd_ = -1;
  std::thread accept_;
  std::vector<std::thread> conns_;  // touched by the accept thread only until Stop joins it
};

bool AcceptAll(const char*, const unsigned char*, unsigned int, const char*, unsigned char*, char* serviceCode) {
  std::strcpy(serviceCode, "BENCH");
  return true;
}

// The child: "sps PORT M W N" runs M SPs against the parent's server and
// answers "SECONDS OK"; "gw" starts a bare server and "libgw" the library's
// server (no message callback), each answering its port; "gwstop" stops the
// one that runs and answers 0.
[[noreturn]] void ChildLoop(int in, int out) {
  FILE* fin = fdopen(in, "r");
  FILE* fout = fdopen(out, "w");
  if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(2);  // the library's own lines
  BareServer gateway;
  std::unique_ptr<gwlink::CCmppServer> library;
  char verb[16];
  while (std::fscanf(fin, "%15s", verb) == 1) {
    std::string v = verb;
    if (v == "gw") {
      unsigned short port = 0;
      std::fprintf(fout, "%u\n", gateway.Start(&port) ? port : 0u);
    } else if (v == "libgw") {
      unsigned short port = 0;
      ::close(Listener(&port));  // a free port for the server to bind
      library = std::make_unique<gwlink::CCmppServer>();
      const bool up = library->Start("127.0.0.1", port, nullptr, nullptr, &AcceptAll, "000001", "", 10) == 0;
      std::fprintf(fout, "%u\n", up ? port : 0u);
    } else if (v == "gwstop") {
      if (library) {
        library->Release();
        library.reset();
      } else {
        gateway.Stop();
      }
      std::fprintf(fout, "0\n");
    } else {
      unsigned port;
      int m, w;
      long n;
      if (std::fscanf(fin, "%u %d %d %ld", &port, &m, &w, &n) != 4) break;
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
    }
    std::fflush(fout);
  }
  std::_Exit(0);
}

std::atomic<long> g_counted{0};
void CountMessage(gwlink::cmpp_sptosmg) { g_counted.fetch_add(1, std::memory_order_relaxed); }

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

// What this process spent on `total` submits answered in `seconds`.
Result Measured(double total, double seconds, const bench::Usage& before, const bench::Usage& after, bool ok) {
  Result r;
  r.rate = total / seconds;
  r.cpuPer100k = (after.cpu - before.cpu) * 100000.0 / total;
  r.switchesPerSubmit = static_cast<double>(after.Switches() - before.Switches()) / total;
  r.rssKb = PeakRssKb();
  r.ok = ok;
  return r;
}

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
  std::fprintf(toChild, "sps %u %d %d %ld\n", port, m, w, n);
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
  Result r = Measured(static_cast<double>(m) * static_cast<double>(n), seconds, before, bench::UsageNow(), ok != 0);
  if (mode == Mode::Bare)
    bare.Stop();
  else
    server.Release();
  return r;
}

// ---- the clients (in the parent, against the child's bare server) ----

constexpr int kMaxClients = 64;

// One client's answers and its caller's wait. The caller, finding its window
// full, asks to be woken once a quarter of it is free (wakeAt) and sleeps on
// `wake`; the counting callback wakes it only then, so an answer that comes
// while the caller sends, or before enough room is free, costs no wake-up.
struct alignas(64) Answers {
  std::atomic<int> count{0};
  std::atomic<int> wakeAt{0};  // 0: the caller does not wait
  std::atomic<uint32_t> wake{0};
};
// Indexed by the top 16 bits of the bare server's Msg_Id, or against the
// library's server, whose Msg_Ids name no connection, by the top 8 bits of
// the Sequence_Id (each client's numbering starts at its index << 24).
Answers g_answers[kMaxClients];
bool g_indexBySequence = false;
constexpr int kSequenceIndexShift = 24;

// A library client whose Sequence_Ids begin at a value of the caller's choice.
class IndexedClient : public gwlink::CCmppClient {
 public:
  void NumberFrom(uint32_t first) { m_nSeqId = first; }
};

void CountAnswer(gwlink::cmpp_smgtosp msg) {
  if (msg.Command_Id != gwlink::CMPP_SUBMIT_RESP) return;
  uint64_t index = g_indexBySequence ? msg.Sequence_Id >> kSequenceIndexShift : msg.Body.Submit_Resp.Msg_Id >> 48;
  if (index >= kMaxClients) return;
  Answers& a = g_answers[index];
  const int n = a.count.fetch_add(1) + 1;
  int at = a.wakeAt.load();
  if (at != 0 && n >= at && a.wakeAt.compare_exchange_strong(at, 0)) {
    a.wake.fetch_add(1);
    a.wake.notify_one();
  }
}

// One client's share from the caller's side: W submits in flight until n are
// answered; the answers are counted on another thread (CountAnswer).
template <class SendOne>
bool SubmitWindowed(int index, int w, long n, SendOne&& sendOne) {
  Answers& answers = g_answers[index];
  const int refill = std::max(1, w / 4);
  for (long sent = 0; sent < n; ++sent) {
    if (sent - answers.count.load() >= w) {
      const int target = static_cast<int>(std::min<long>(sent - w + refill, n));
      uint32_t woken = answers.wake.load();
      answers.wakeAt.store(target);
      // The callback counts, then looks at wakeAt; this stores wakeAt, then
      // looks at the count: one of the two sees the other.
      while (answers.count.load() < target) {
        answers.wake.wait(woken);
        woken = answers.wake.load();
      }
      answers.wakeAt.store(0);
    }
    if (!sendOne()) return false;
  }
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (answers.count.load() < n && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return answers.count.load() == n;
}

bool RunLibraryClient(gwlink::CCmppClient& client, int index, int w, long n) {
  static const std::vector<unsigned char> kContent = [] {
    std::vector<unsigned char> c;
    for (int i = 0; i < 70; ++i) c.insert(c.end(), {0x56, 0xDB});
    return c;
  }();
  char dest[32] = "13900001111";
  return SubmitWindowed(index, w, n, [&] {
    return client.Submit(0, 1, 1, 1, 0, "BENCH", 0, "", 0, 0, 0, 8, "SP0001", "01", "000000", "", "", "10650001", 1,
                         dest, 0, static_cast<unsigned char>(kContent.size()),
                         reinterpret_cast<const char*>(kContent.data()), "") == 0;
  });
}

// The plain client with the library's shape: the caller sends (one send per
// submit), a reader thread of its own reads through a buffer and hands each
// answer to the same counting callback inline.
// fd: logged in, the index-th connection the server accepted.
bool RunBareAsyncClient(int fd, int index, int w, long n) {
  std::thread reader([fd] {
    PduReader in;
    while (in.ReadSome(fd, [](const unsigned char* pdu, uint32_t len) {
      if (Get32(pdu + 4) == kSubmitResp && len >= kHeader + 8) {
        gwlink::cmpp_smgtosp msg{};
        msg.Command_Id = gwlink::CMPP_SUBMIT_RESP;
        std::memcpy(&msg.Body.Submit_Resp.Msg_Id, pdu + kHeader, 8);
        CountAnswer(msg);
      }
      return true;
    })) {
    }
  });
  auto submit = Pdu(kSubmit, 0, SubmitBody());
  uint32_t seq = 2;
  bool ok = SubmitWindowed(index, w, n, [&] {
    Put32(submit, 8, seq++);
    return SendAll(fd, submit.data(), submit.size());
  });
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  return ok;
}

enum class ClientMode { Bare, BareAsync, Library, LibraryPair };

Result RunClientCase(ClientMode mode, int c, int w, long n, FILE* toChild, FILE* fromChild) {
  if (c > kMaxClients) return {};
  const bool pair = mode == ClientMode::LibraryPair;
  g_indexBySequence = pair;
  std::fprintf(toChild, pair ? "libgw\n" : "gw\n");
  std::fflush(toChild);
  unsigned port = 0;
  if (std::fscanf(fromChild, "%u", &port) != 1 || port == 0) return {};
  std::vector<std::unique_ptr<IndexedClient>> clients;
  std::vector<int> fds;
  bool ok = true;
  // Logged in one by one, so the server's accept order is each client's index.
  for (int i = 0; i < c && ok; ++i) {
    g_answers[i].count = 0;
    g_answers[i].wakeAt = 0;
    if (mode == ClientMode::Library || pair) {
      clients.push_back(std::make_unique<IndexedClient>());
      ok = clients.back()->Start("127.0.0.1", static_cast<int>(port), "SP0001", "secret", 0x30, 10, &CountAnswer, 0,
                                 nullptr) == 0;
      if (pair) clients.back()->NumberFrom(static_cast<uint32_t>(i) << kSequenceIndexShift);
    } else if (mode == ClientMode::BareAsync) {
      static const unsigned char kNoDigest[16] = {};
      fds.push_back(ConnectAndLogin(static_cast<unsigned short>(port), ConnectBody("SP0001", kNoDigest, 0x30, 0)));
      ok = fds.back() >= 0;
    }
  }
  ResetPeakRss();
  std::atomic<int> good{0};
  bench::Usage before = bench::UsageNow();
  auto t0 = Clock::now();
  if (ok) {
    std::vector<std::thread> threads;
    for (int i = 0; i < c; ++i)
      threads.emplace_back([&, i] {
        static const unsigned char kNoDigest[16] = {};
        const auto p = static_cast<unsigned short>(port);
        bool done = mode == ClientMode::Library || pair ? RunLibraryClient(*clients[static_cast<size_t>(i)], i, w, n)
                    : mode == ClientMode::BareAsync ? RunBareAsyncClient(fds[static_cast<size_t>(i)], i, w, n)
                                                    : RunSp(p, ConnectBody("SP0001", kNoDigest, 0x30, 0), w, n);
        if (done) ++good;
      });
    for (auto& t : threads) t.join();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Result r = Measured(static_cast<double>(c) * static_cast<double>(n), seconds, before, bench::UsageNow(),
                      ok && good.load() == c);
  for (auto& client : clients) client->Release();
  std::fprintf(toChild, "gwstop\n");
  std::fflush(toChild);
  int stopped = 0;
  if (std::fscanf(fromChild, "%d", &stopped) != 1) r.ok = false;
  return r;
}

// The median of each figure over the repetitions of one case.
Result Median(std::vector<Result> runs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const Result& r : runs) v.push_back(static_cast<double>(field(r)));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Result m;
  m.rate = mid([](const Result& r) { return r.rate; });
  m.cpuPer100k = mid([](const Result& r) { return r.cpuPer100k; });
  m.switchesPerSubmit = mid([](const Result& r) { return r.switchesPerSubmit; });
  m.rssKb = static_cast<long>(mid([](const Result& r) { return r.rssKb; }));
  m.ok = std::all_of(runs.begin(), runs.end(), [](const Result& r) { return r.ok; });
  return m;
}

std::vector<int> Ints(const char* text) {
  std::vector<int> v;
  std::istringstream in(text);
  for (int x; in >> x;) v.push_back(x);
  return v;
}

void PrintRow(FILE* out, const char* name, int m, int w, const Result& r, const Result& base) {
  std::fprintf(out, "%-10s %3d %4d %10.0f %6.2fx %9.2fs %6.2fx %8.2f %8.1f%s\n", name, m, w, r.rate,
               base.rate > 0 ? r.rate / base.rate : 0, r.cpuPer100k,
               base.cpuPer100k > 0 ? r.cpuPer100k / base.cpuPer100k : 0, r.switchesPerSubmit,
               static_cast<double>(r.rssKb) / 1024.0, r.ok ? "" : "  FAILED");
  std::fflush(out);
}

void PrintHeader(FILE* out, const char* side, const char* count) {
  std::fprintf(out, "%-10s %3s %4s %10s %7s %10s %7s %8s %8s\n", side, count, "W", "submits/s", "ratio", "cpu/100k",
               "ratio", "cs/sub", "rss_MB");
}

}  // namespace

int main(int argc, char** argv) {
  long n = 100000;
  int reps = 1;
  std::vector<int> sps{1, 4, 16}, windows{16, 256}, clientCounts{1, 4};
  std::string onlyClient;  // one client alone (bare, bare-async or gwlink), for a profile or a trace
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--n") n = std::atol(argv[i + 1]);
    if (a == "--sps") sps = Ints(argv[i + 1]);
    if (a == "--windows") windows = Ints(argv[i + 1]);
    if (a == "--clients") clientCounts = Ints(argv[i + 1]);
    if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--client-only") onlyClient = argv[i + 1];
  }
  // The library client prints a line per received PDU: the table goes to the
  // original standard output, the library's lines to /dev/null.
  ForkedPeer peer;
  if (!ForkPeer(&ChildLoop, &peer)) return 2;
  FILE* toChild = peer.toChild;
  FILE* fromChild = peer.fromChild;
  FILE* out = peer.out;
  const pid_t child = peer.pid;

  std::fprintf(out, "gwlink_load: N = %ld submits per SP or client, %d repetition(s), medians, cores %u\n", n, reps,
               std::thread::hardware_concurrency());
  bool allOk = true;
  if (!sps.empty()) PrintHeader(out, "server", "M");
  std::map<int, double> noCallbackRate;  // by M at the last W, for the scaling figure
  for (int w : windows) {
    for (int m : sps) {
      const Mode modes[] = {Mode::Bare, Mode::NoCallback, Mode::Counting};
      std::vector<Result> runs[3];
      for (int rep = 0; rep < reps; ++rep)
        for (int k = 0; k < 3; ++k) {
          int at = (k + rep) % 3;  // rotated, so no mode always runs first
          runs[at].push_back(RunCase(modes[at], m, w, n, toChild, fromChild));
        }
      Result base = Median(runs[0]);
      for (int k = 0; k < 3; ++k) {
        Result r = Median(runs[k]);
        if (modes[k] == Mode::NoCallback) noCallbackRate[m] = r.rate;
        allOk = allOk && r.ok;
        PrintRow(out, k == 0 ? "bare" : k == 1 ? "gwlink" : "gwlink+cb", m, w, r, base);
      }
    }
    if (noCallbackRate.count(1) && noCallbackRate.count(16) && noCallbackRate[1] > 0)
      std::fprintf(out, "W=%d: gwlink 16 SPs / 1 SP = %.2fx\n", w, noCallbackRate[16] / noCallbackRate[1]);
  }
  if (!clientCounts.empty()) PrintHeader(out, "client", "C");
  for (int w : windows) {
    for (int c : clientCounts) {
      const ClientMode modes[] = {ClientMode::Bare, ClientMode::BareAsync, ClientMode::Library,
                                  ClientMode::LibraryPair};
      const char* const names[] = {"bare", "bare-async", "gwlink", "gwlink-gw"};
      constexpr int kModes = 4;
      if (!onlyClient.empty()) {
        for (int k = 0; k < kModes; ++k) {
          if (onlyClient != names[k]) continue;
          std::vector<Result> runs;
          for (int rep = 0; rep < reps; ++rep) runs.push_back(RunClientCase(modes[k], c, w, n, toChild, fromChild));
          Result r = Median(runs);
          allOk = allOk && r.ok;
          PrintRow(out, names[k], c, w, r, r);
        }
        continue;
      }
      std::vector<Result> runs[kModes];
      for (int rep = 0; rep < reps; ++rep)
        for (int k = 0; k < kModes; ++k) {
          int at = (k + rep) % kModes;
          runs[at].push_back(RunClientCase(modes[at], c, w, n, toChild, fromChild));
        }
      Result base = Median(runs[0]);
      for (int k = 0; k < kModes; ++k) {
        Result r = Median(runs[k]);
        allOk = allOk && r.ok;
        PrintRow(out, names[k], c, w, r, base);
      }
      // The library against the plain client of its own shape, and the
      // library's own gateway against the bare one for the same client.
      Result async = Median(runs[1]), lib = Median(runs[2]), both = Median(runs[3]);
      if (async.rate > 0 && async.cpuPer100k > 0)
        std::fprintf(out, "C=%d W=%d: gwlink / bare-async: rate %.2fx, cpu %.2fx\n", c, w, lib.rate / async.rate,
                     lib.cpuPer100k / async.cpuPer100k);
      if (lib.rate > 0)
        std::fprintf(out, "C=%d W=%d: gwlink-gw / gwlink: rate %.2fx\n", c, w, both.rate / lib.rate);
    }
  }
  std::fclose(toChild);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::fclose(out);
  return allOk ? 0 : 1;
}
