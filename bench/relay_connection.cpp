// Throughput of the relay engine: one and four CMPPConnections of one
// CMPPClient (500 pool threads) submitting to a gateway that answers every
// submit at once, against a bare client that keeps the same window of 16 in
// flight on as many connections to the same gateway, a thread each: by
// default the submits that refill its window after a read leave in one send
// (`--bare-burst 1`), with `--bare-burst 0` each in a send of its own. Two gateways, each a
// child process, so the CPU and context switches of this process are the
// client's alone: `testgw`, the project's test gateway (it writes an event
// line per submit), and `raw`, a plain gateway that only answers.
//
// Each repetition is one pair, run in turn bare first and engine first, so
// neither always has the machine's warm or cold start; the summary gives
// min, median and max of the pairs' ratios.
//
// relay_connection --testgw PATH [--gateways "testgw raw"] [--n N] [--connections "1 4"] [--retry-ms 100]
//                  [--reps R] [--bare-burst 1|0]
// (the wait for a free connection ends when one becomes usable, the retry
// being its upper bound; the tries' total stays 301 x 100 ms)
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CmppRawPeer.h"
#include "Usage.h"
#include "relay/cmpp/CMPPClient.h"
#include "tools/testgw/GwAuth.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kLogin = "SP0001";
constexpr const char* kSecret = "bench-secret";

// Ends a gateway child and waits for it.
void StopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// The gateway child: started with --no-report; its events go to a scratch
// file, not through this process, whose CPU is the one measured.
struct Gateway {
  pid_t pid = -1;
  unsigned short port = 0;
  std::string events;

  bool Start(const std::string& path) {
    char name[] = "/tmp/relay-connection-gw.XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return false;
    events = name;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fd, 1);
      ::close(fd);
      ::execl(path.c_str(), path.c_str(), "--login", kLogin, "--secret", kSecret, "--no-report", "--max-sessions",
              "64", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(fd);
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (FILE* f = std::fopen(name, "r")) {
        char line[256];
        if (std::fgets(line, sizeof line, f)) std::sscanf(line, "PORT %hu", &port);
        std::fclose(f);
      }
    }
    return port != 0;
  }
  ~Gateway() {
    StopChild(pid);
    if (!events.empty()) ::unlink(events.c_str());
  }
};

// The plain gateway child; forked before this process starts a thread.
struct RawGateway {
  pid_t pid = -1;
  unsigned short port = 0;

  bool Start() {
    const int listener = bench::Listener(&port);
    if (listener < 0) return false;
    pid = ::fork();
    if (pid == 0) {
      bench::ServeGateway(listener);
      std::_Exit(1);
    }
    ::close(listener);
    return pid > 0;
  }
  ~RawGateway() { StopChild(pid); }
};

class BenchClient : public relay::CMPPClient {
 public:
  ~BenchClient() override { Release(); }
  void LogWrite(const char*, ...) override {}
  void OnSubmitResp(relay::CMPPConnection*, const uint8_t*, uint32_t, uint32_t) override {
    answered.fetch_add(1, std::memory_order_relaxed);
  }
  void OnSubmitFail(relay::CMPPConnection*, const relay::SubmitRecord&) override { failed.fetch_add(1); }
  std::atomic<long> answered{0}, failed{0};
};


struct Result {
  double rate = 0, cpuPer1000 = 0, switchesPerSubmit = 0;
  bool ok = false;
  // The submitting thread alone (engine only): its CPU µs and its voluntary
  // switches (sleeps: a 1 ms retry, or a lock it waited for) per submit.
  double submitterUs = -1, submitterSleeps = -1;
};


Result Measure(const bench::Usage& before, Clock::time_point t0, long n, bool ok) {
  bench::Usage after = bench::UsageNow();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(n) / s, (after.cpu - before.cpu) * 1000.0 / static_cast<double>(n),
          static_cast<double>(after.Switches() - before.Switches()) / static_cast<double>(n), ok};
}

relay::SubmitRecord MakeRecord() {
  relay::SubmitRecord r{};
  r.Pk_total = r.Pk_number = r.Registered_Delivery = 1;
  std::strcpy(r.Service_Id, "BENCH");
  std::strcpy(r.Msg_Src, "SP0001");
  std::strcpy(r.FeeType, "01");
  std::strcpy(r.FeeCode, "000000");
  std::strcpy(r.Src_Id, "10650001");
  r.DestUsr_tl = 1;
  std::strcpy(r.Dest_terminal_Id, "13900001111");
  r.Msg_Fmt = 8;
  r.Msg_Length = 140;
  for (int i = 0; i < 70; ++i) {
    r.Msg_Content[2 * i] = 0x56;  // 四
    r.Msg_Content[2 * i + 1] = 0xDB;
  }
  return r;
}

Result RunEngine(unsigned short port, int connections, long n, uint32_t retryMs) {
  BenchClient client;
  client.StartThreadPool(500);
  // The wait for a free connection keeps its specified length in time.
  const int tries =
      static_cast<int>(relay::CMPPClient::kSubmitTries * relay::CMPPClient::kSubmitRetryMs / retryMs);
  client.SetSubmitWait(tries, retryMs);
  for (int i = 0; i < connections; ++i)
    if (!client.CreateConnection("127.0.0.1", port, 0x30, kLogin, kSecret, "", relay::CMPPConnection::kMtOnly, 0, 10,
                                 1800))
      return {};
  relay::SubmitRecord record = MakeRecord();
  bench::Usage before = bench::UsageNow();
  auto t0 = Clock::now();
  const bench::Usage mine = bench::UsageNow(RUSAGE_THREAD);
  bool ok = true;
  for (long i = 0; i < n && ok; ++i) {
    record.SubmitID = static_cast<uint32_t>(i + 1);
    ok = client.Submit(record) == 0;
  }
  const bench::Usage mineAfter = bench::UsageNow(RUSAGE_THREAD);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (client.answered.load() + client.failed.load() < n && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  Result r = Measure(before, t0, n, ok && client.answered.load() == n);
  r.submitterUs = (mineAfter.cpu - mine.cpu) * 1e6 / static_cast<double>(n);
  r.submitterSleeps = static_cast<double>(mineAfter.voluntary - mine.voluntary) / static_cast<double>(n);
  client.Release();
  return r;
}

Result RunBare(unsigned short port, int connections, long n, bool burst) {
  const uint32_t timestamp = 1216000000;
  unsigned char auth[16];
  testgw::CalcAuthenticationSource(kLogin, kSecret, timestamp, auth);
  const auto body = bench::ConnectBody(kLogin, auth, 0, timestamp);
  bench::Usage before = bench::UsageNow();
  auto t0 = Clock::now();
  std::atomic<int> good{0};
  std::vector<std::thread> links;
  for (int i = 0; i < connections; ++i)
    links.emplace_back([&, i] {
      long share = n / connections + (i < n % connections ? 1 : 0);
      if (bench::RunSp(port, body, relay::CMPPConnection::kWindow, share, burst)) ++good;
    });
  for (auto& t : links) t.join();
  return Measure(before, t0, n, good.load() == connections);
}

}  // namespace

int main(int argc, char** argv) {
  long n = 50000;
  std::string testgw;
  std::vector<int> counts{1, 4};
  std::vector<std::string> gateways{"testgw", "raw"};
  uint32_t retryMs = relay::CMPPClient::kSubmitRetryMs;
  int reps = 3;
  bool burst = true;
  auto words = [](const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--n") n = std::atol(argv[i + 1]);
    if (a == "--bare-burst") burst = std::atoi(argv[i + 1]) != 0;
    if (a == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--testgw") testgw = argv[i + 1];
    if (a == "--gateways") gateways = words(argv[i + 1]);
    if (a == "--retry-ms") retryMs = static_cast<uint32_t>(std::max(1L, std::atol(argv[i + 1])));
    if (a == "--connections") {
      counts.clear();
      for (const std::string& w : words(argv[i + 1])) counts.push_back(std::atoi(w.c_str()));
    }
  }
  const bool wantTestgw = std::find(gateways.begin(), gateways.end(), "testgw") != gateways.end();
  if (wantTestgw && testgw.empty()) {
    std::fprintf(stderr,
                 "usage: relay_connection --testgw PATH [--gateways \"testgw raw\"] [--n N] [--connections \"1 4\"]"
                 " [--retry-ms 100] [--reps R] [--bare-burst 1|0]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Both children before the first thread of this process.
  RawGateway raw;
  Gateway gw;
  for (const std::string& g : gateways) {
    if (g == "raw" ? !raw.Start() : g == "testgw" ? !gw.Start(testgw) : true) {
      std::fprintf(stderr, "the gateway \"%s\" did not start\n", g.c_str());
      return 2;
    }
  }
  std::printf("relay_connection: N = %ld submits, retry %u ms, 500 pool threads, %d pair(s), cores %u, bare %s\n", n,
              retryMs, reps, std::thread::hardware_concurrency(),
              burst ? "refills its window in one send" : "sends each submit alone");
  bool allOk = true;
  for (const std::string& g : gateways) {
    const unsigned short port = g == "raw" ? raw.port : gw.port;
    std::printf("gateway %s\n%-7s %5s %10s %7s %9s %7s %8s %11s %11s\n", g.c_str(), "client", "conns", "submits/s",
                "ratio", "cpu/1k", "ratio", "cs/sub", "caller_us", "caller_cs");
    for (int c : counts) {
      std::vector<double> rateRatios, cpuRatios;
      for (int rep = 0; rep < reps; ++rep) {
        Result bare, engine;
        if (rep % 2 == 0) {
          bare = RunBare(port, c, n, burst);
          engine = RunEngine(port, c, n, retryMs);
        } else {
          engine = RunEngine(port, c, n, retryMs);
          bare = RunBare(port, c, n, burst);
        }
        allOk = allOk && bare.ok && engine.ok;
        if (bare.rate > 0) rateRatios.push_back(engine.rate / bare.rate);
        if (bare.cpuPer1000 > 0) cpuRatios.push_back(engine.cpuPer1000 / bare.cpuPer1000);
        for (auto* r : {&bare, &engine})
          std::printf("%-7s %5d %10.0f %6.2fx %8.1fms %6.2fx %8.2f %11s %11s%s\n", r == &bare ? "bare" : "engine", c,
                      r->rate, r->rate / bare.rate, r->cpuPer1000 * 1000.0,
                      bare.cpuPer1000 > 0 ? r->cpuPer1000 / bare.cpuPer1000 : 0, r->switchesPerSubmit,
                      r->submitterUs < 0 ? "-" : std::to_string(r->submitterUs).substr(0, 6).c_str(),
                      r->submitterSleeps < 0 ? "-" : std::to_string(r->submitterSleeps).substr(0, 6).c_str(),
                      r->ok ? "" : "  FAILED");
      }
      auto spread = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        char text[64];
        if (v.empty()) return std::string("-");
        std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", v.front(), v[v.size() / 2], v.back());
        return std::string(text);
      };
      std::printf("%s, conns %d, engine / bare over %d pairs (min / median / max): rate %s, cpu per submit %s\n",
                  g.c_str(), c, reps, spread(rateRatios).c_str(), spread(cpuRatios).c_str());
      std::fflush(stdout);
    }
  }
  return allOk ? 0 : 1;
}
