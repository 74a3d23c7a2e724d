/*
 * Runs the test gateway as a child and turns each line it prints into a GwEvent. Start launches
 * it, starts the reader thread and waits up to kWait for its "PORT n" line. ReadLoop stores lines
 * and events under mu_ and signals cv_; Events, Count, the Wait* methods and Transcript read under
 * the same mutex. Commands go to its stdin, and Stop resumes it, sends "quit", kills it on a
 * time-out and joins the reader.
 */
#include "tests/e2e/GatewayProcess.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace e2e {

// A missing key yields one shared empty string, so the returned reference stays valid.
const std::string& GwEvent::operator[](const std::string& key) const {
  static const std::string kEmpty;
  auto it = fields.find(key);
  return it == fields.end() ? kEmpty : it->second;
}

std::string GwEvent::Text(const std::string& key) const { return UnescapeEvent((*this)[key]); }

// Splits at commas, then unescapes each piece. An empty field gives an empty list, while "a,,b"
// gives three items with an empty middle one.
std::vector<std::string> GwEvent::List(const std::string& key) const {
  std::vector<std::string> out;
  const std::string& raw = (*this)[key];
  if (raw.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = raw.find(',', start);
    out.push_back(UnescapeEvent(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The first tab-separated part is the kind, and each later "key=value" part is split at its first
// '='. Parts without '=' are dropped, and a repeated key keeps its last value. For example,
// "SUBMIT\tdests=1,2" gives kind SUBMIT and field dests.
GwEvent ParseGwEvent(const std::string& line) {
  GwEvent e;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t tab = line.find('\t', start);
    const std::string part = line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    if (first) {
      e.kind = part;
      first = false;
    } else if (size_t eq = part.find('='); eq != std::string::npos) {
      e.fields[part.substr(0, eq)] = part.substr(eq + 1);
    }
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return e;
}

GatewayProcess::~GatewayProcess() { Stop(); }

bool GatewayProcess::Start(const Options& o, const std::string& folder, std::string* error) {
  ChildProcess::Options c;
  c.path = TESTGW_PATH;
  c.args = {"--login", o.login, "--secret", o.secret, "--version", std::to_string(o.version),
            "--report-delay-ms", std::to_string(o.reportDelayMs), o.report ? "--report" : "--no-report",
            "--events", folder + "/gateway.events"};
  c.args.insert(c.args.end(), o.extraArgs.begin(), o.extraArgs.end());
  c.folder = folder;
  c.pipeStdin = true;
  c.pipeStdout = true;
  c.stderrFile = folder + "/gateway.stderr";
  if (!child_.Start(c, error)) return false;
  reader_ = std::thread([this] { ReadLoop(); });
  std::unique_lock<std::mutex> lk(mu_);
  // On a time-out or early EOF, the child and reader are left for Stop or the destructor to end.
  cv_.wait_for(lk, kWait, [&] { return port_ != 0 || eof_; });
  if (port_ == 0) {
    *error = "testgw did not report its port";
    return false;
  }
  return true;
}

void GatewayProcess::ReadLoop() {
  std::string buffer;
  const int fd = child_.StdoutFd();
  for (;;) {
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(buf, static_cast<size_t>(n));
    // Lines are split under the lock so that readers see whole lines only; an incomplete line
    // waits in buffer until its newline arrives.
    std::lock_guard<std::mutex> g(mu_);
    for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // Only the first "PORT " line sets the port.
      if (port_ == 0 && line.rfind("PORT ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
      events_.push_back(ParseGwEvent(line));
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> g(mu_);
  // eof_ also wakes Start if the child ended before reporting a port.
  eof_ = true;
  cv_.notify_all();
}

void GatewayProcess::Command(const std::string& line) { child_.Write(line + "\n"); }

void GatewayProcess::Stop() {
  if (child_.Running()) {
    child_.Signal(SIGCONT);  // a paused one cannot read its quit
    Command("quit");
    if (!child_.WaitExit(kWait)) child_.Kill();
  }
  // Closing stdin and joining the reader are done even when no child runs. The reader ends once
  // read returns 0.
  child_.CloseStdin();
  if (reader_.joinable()) reader_.join();
}

// Sends SIGSTOP, then polls /proc/<pid>/stat every 5 ms until the state is 'T'. The state sits two
// characters after the last ')' that closes the command name.
bool GatewayProcess::Pause() {
  if (!child_.Signal(SIGSTOP)) return false;
  const std::string statFile = "/proc/" + std::to_string(child_.Pid()) + "/stat";
  return WaitUntil(
      [&] {
        // The state follows the command name, which ends with the last ')'.
        const std::string stat = ReadFile(statFile);
        const size_t end = stat.rfind(')');
        return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'T';
      },
      kWait, 5ms);
}

bool GatewayProcess::Resume() { return child_.Signal(SIGCONT); }

std::vector<GwEvent> GatewayProcess::Events(const std::string& kind) const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<GwEvent> out;
  for (const GwEvent& e : events_)
    if (e.kind == kind) out.push_back(e);
  return out;
}

size_t GatewayProcess::Count(const std::string& kind) const { return Events(kind).size(); }

// The predicate runs with mu_ held, on each notification and on the filtered list. It must not
// call Events, Count or Transcript, which lock the same mutex.
bool GatewayProcess::WaitEvents(const std::string& kind,
                                const std::function<bool(const std::vector<GwEvent>&)>& pred,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    std::vector<GwEvent> of;
    for (const GwEvent& e : events_)
      if (e.kind == kind) of.push_back(e);
    return pred(of);
  });
}

bool GatewayProcess::WaitCount(const std::string& kind, size_t n, std::chrono::milliseconds timeout) const {
  return WaitEvents(kind, [n](const std::vector<GwEvent>& of) { return of.size() >= n; }, timeout);
}

// The first matching event is copied to out, when given.
bool GatewayProcess::WaitEvent(const std::string& kind, const std::function<bool(const GwEvent&)>& match,
                               GwEvent* out, std::chrono::milliseconds timeout) const {
  return WaitEvents(
      kind,
      [&](const std::vector<GwEvent>& of) {
        for (const GwEvent& e : of)
          if (match(e)) {
            if (out) *out = e;
            return true;
          }
        return false;
      },
      timeout);
}

std::string GatewayProcess::Transcript() const {
  std::lock_guard<std::mutex> g(mu_);
  std::ostringstream s;
  for (const std::string& l : lines_) s << l << "\n";
  return s.str();
}

}  // namespace e2e
