// The store queue's set-aside file (mobrelay.setaside beside the journal):
// stores the database kept refusing past the queue's bound. Opened with the
// journal; what it holds is queued again at the start, after the journal's
// replay and before the first poll, and what this process set aside at each
// re-initialisation, so that a database that takes them now stores them
// (each record closes once stored).
#include <cerrno>
#include <cstdlib>

#include "relay/core/Mobrelay.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "MOBRELAY";

uint32_t EnvMs(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return end && *end == 0 && n > 0 && n < 0xFFFFFFFFul ? static_cast<uint32_t>(n) : fallback;
}

}  // namespace

void MOBRELAY::OpenSetAside(const std::string& journalPath) {
  // Test settings: the queue's pause between tries and its set-aside bound.
  m_stores.SetRetryPause(EnvMs("KESTREL_STORE_RETRY_MS", StoreQueue::kRetryPauseMs));
  m_stores.SetAsideAfter(EnvMs("KESTREL_SET_ASIDE_AFTER_MS", StoreQueue::kSetAsideAfterMs));
  const std::string path = journalPath.substr(0, journalPath.rfind('/') + 1) + "mobrelay.setaside";
  if (!m_setAside.Open(path)) {
    // Nothing is lost without it: refused records then wait in the queue.
    if (!m_setAside.Refused())
      LogF(kLogSevere, kSource, "ERROR|StoreQueue|%s cannot be opened (errno %d): refused records wait", path.c_str(),
           errno);
    return;
  }
  m_stores.SetAsideIn(&m_setAside, path);
  if (const size_t n = m_setAside.Leftover().size())
    LogF(kLogSevere, kSource, "信息：StoreQueue|%zu records set aside in %s are tried again", n, path.c_str());
}

void MOBRELAY::ReplaySetAside() {
  if (!m_setAside.IsOpen()) return;
  if (m_setAsideReplayed) {
    // A re-initialisation (the operator's SIGHUP or a saved page): what this
    // process set aside is tried again.
    if (const size_t n = m_stores.RequeueSetAside())
      LogF(kLogSevere, kSource, "信息：StoreQueue|%zu records set aside are tried again", n);
    return;
  }
  m_setAsideReplayed = true;
  size_t unreadable = 0;
  for (const Journal::Entry& e : m_setAside.Leftover()) {
    StoreCall call;
    if (e.kind != Journal::kSetAside || !StoreCall::Decode(e.payload, call)) {
      ++unreadable;  // kept in the file for the operator
      continue;
    }
    StoreQueue::Entry entry = call.kind == StoreCall::kMark ? MarkEntry(call) : StoreQueue::Entry();
    if (call.kind != StoreCall::kMark) {
      entry.attempt = [this, call] { return Run(m_db, call); };
      entry.aside = e.payload;
      entry.what = call.What();
    }
    entry.asideId = e.id;
    m_stores.Queue(std::move(entry));
  }
  if (unreadable)
    LogF(kLogSevere, kSource, "ERROR|StoreQueue|%zu records of the set-aside file cannot be read and stay in it",
         unreadable);
}

}  // namespace relay
