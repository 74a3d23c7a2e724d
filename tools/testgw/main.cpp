// testgw: a headless CMPP 2.0/3.0 gateway for end-to-end tests, benchmarks
// and the demo. Commands arrive on standard input, events leave on standard output.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "tools/testgw/EventLog.h"
#include "tools/testgw/GwOptions.h"
#include "tools/testgw/TestGateway.h"

// Exits 0 after printing usage on a help request, or 2 with the error and usage on bad options.
int main(int argc, char** argv) {
  testgw::GatewayOptions options;
  std::string error;
  bool help = false;
  if (!testgw::ParseOptions(argc, argv, &options, &error, &help)) {
    if (help) {
      std::fputs(testgw::UsageText(), stdout);
      return 0;
    }
    std::fprintf(stderr, "testgw: %s\n%s", error.c_str(), testgw::UsageText());
    return 2;
  }

  // SIGTERM and SIGINT are taken through a descriptor, so every thread made
  // below inherits the blocked mask and the main loop sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigFd < 0) {
    std::perror("testgw: signalfd");
    return 1;
  }
  // Ignored so that writing to a socket the SP has closed returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  testgw::EventLog log;
  if (!options.eventsFile.empty() && !log.OpenFile(options.eventsFile, &error)) {
    std::fprintf(stderr, "testgw: cannot open %s: %s\n", options.eventsFile.c_str(), error.c_str());
    return 2;
  }
  testgw::TestGateway gateway(options, log);
  unsigned short port = 0;
  const int r = gateway.Start(&port);
  if (r != 0) {
    std::fprintf(stderr, "testgw: cannot listen on %s:%u (error %d)\n", options.bindAddress.c_str(),
                 static_cast<unsigned>(options.port), r);
    return 1;
  }
  // Announces the actually bound port, which matters when the configured port is 0.
  log.WriteStdout("PORT " + std::to_string(port));

  bool stdinOpen = true;
  bool running = true;
  std::string pending;
  while (running) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // Once standard input has ended, only the signal descriptor is watched.
    const int n = poll(fds, stdinOpen ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("testgw: poll");
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      // Any SIGTERM or SIGINT read ends the loop, and the gateway is stopped below.
      if (read(sigFd, &info, sizeof info) > 0) break;
    }
    if (!stdinOpen || fds[1].revents == 0) continue;
    char buf[4096];
    const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // On end of input or a read error, a last line without a newline still runs as a command. With
    // quitOnEof the loop then ends; otherwise the gateway keeps running until a signal arrives.
    if (got <= 0) {
      stdinOpen = false;
      if (!pending.empty()) running = gateway.HandleCommand(pending);
      if (options.quitOnEof) running = false;
      continue;
    }
    pending.append(buf, static_cast<size_t>(got));
    // Every complete line runs in turn, with a trailing CR stripped for CRLF input. It stops as
    // soon as a command returns false, as "quit" does, and later lines are never run.
    for (size_t nl; running && (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      running = gateway.HandleCommand(line);
    }
    if (pending.size() > 65536) pending.clear();  // no newline in sight: not a command
  }
  // Stop joins every gateway thread before the signal descriptor is closed and main returns.
  gateway.Stop();
  close(sigFd);
  return 0;
}
