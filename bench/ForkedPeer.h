// The peer side of a load benchmark in a child process: forked before this
// process starts any thread, it takes commands on one pipe and answers on
// another, so the CPU, switches and memory of this process are the measured
// side's alone.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>

namespace bench {

struct ForkedPeer {
  pid_t pid = -1;
  FILE* toChild = nullptr;
  FILE* fromChild = nullptr;
  // This process's original standard output: the library prints lines of its
  // own on standard output, which goes to /dev/null from here on.
  FILE* out = nullptr;
};

// Forks the child, which runs loop(commands, answers) and must not return.
// False when a pipe, the fork or the redirection failed.
inline bool ForkPeer(void (*loop)(int commands, int answers), ForkedPeer* peer) {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return false;
  peer->pid = ::fork();
  if (peer->pid < 0) return false;
  if (peer->pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    loop(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  peer->toChild = fdopen(down[1], "w");
  peer->fromChild = fdopen(up[0], "r");
  std::fflush(stdout);
  peer->out = fdopen(::dup(1), "w");
  return peer->toChild && peer->fromChild && peer->out && std::freopen("/dev/null", "w", stdout);
}

}  // namespace bench
