#include "relay/merge/LongSMSLog.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/tick.h"
#include "relay/cmpp/MsgId.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

constexpr const char* kSource = "LongSMSLog";

bool SameMessage(const LongSMSPart& a, const LongSMSPart& b) {
  return a.reference == b.reference && strcasecmp(a.record.Src_terminal_Id, b.record.Src_terminal_Id) == 0;
}

}  // namespace

bool ParseLongSMSPart(const DeliverRecord& record, LongSMSPart* part) {
  const uint8_t* c = record.Msg_Content;
  const uint32_t length = record.Msg_Length;
  uint32_t header;
  if (length >= 6 && c[0] == 0x05) {
    header = 6;
    part->kind = 0;
    part->reference = c[3];
    part->count = c[4];
    part->number = c[5];
  } else if (length >= 7 && c[0] == 0x06) {
    header = 7;
    part->kind = 1;
    part->reference = (uint32_t{c[3]} << 8) | c[4];
    part->count = c[5];
    part->number = c[6];
  } else {
    return false;
  }
  // The codec keeps at most 160 content bytes, whatever Msg_Length says.
  const uint32_t kept = std::min<uint32_t>(length, kKeptMoContent);
  part->textLength = kept - header;
  std::memset(part->text, 0, sizeof part->text);
  std::memcpy(part->text, c + header, part->textLength);
  std::memcpy(&part->record, &record, sizeof record);
  return true;
}

CLongSMSLog::CLongSMSLog(ILongMOSink* client, const ILongMOOptions* options)
    : m_client(client), m_options(options), m_clock(&platform::GetTickCount) {}

CLongSMSLog::~CLongSMSLog() {
  MyLockGuard g(m_lock);
  m_parts.clear();
}

size_t CLongSMSLog::StoredParts() {
  MyLockGuard g(m_lock);
  return m_parts.size();
}

bool CLongSMSLog::JoinOrStore(const LongSMSPart& part, DeliverRecord* joined) {
  std::vector<const LongSMSPart*> message;  // stored parts of the message, list order, then the new one
  for (const auto& p : m_parts)
    if (SameMessage(*p, part)) message.push_back(p.get());
  message.push_back(&part);

  const uint32_t count = part.count;
  std::vector<const LongSMSPart*> byNumber(count + 1, nullptr);
  for (const LongSMSPart* p : message)
    if (p->number >= 1 && p->number <= count && byNumber[p->number] == nullptr) byNumber[p->number] = p;
  const bool complete =
      count >= 1 && std::all_of(byNumber.begin() + 1, byNumber.end(), [](const LongSMSPart* p) { return p != nullptr; });
  if (!complete) {
    // A missing part (the first or any later one) is awaited, never skipped:
    // the message joins when it arrives, or its parts go on alone at expiry.
    m_parts.push_back(std::make_unique<LongSMSPart>(part));
    return false;
  }

  std::memcpy(joined, &part.record, sizeof *joined);
  joined->TP_udhi = 0;
  joined->Msg_Length = 0;
  std::memset(joined->Msg_Content, 0, sizeof joined->Msg_Content);
  bool cut = false;
  for (uint32_t n = 1; n <= count; ++n) {
    const LongSMSPart* p = byNumber[n];
    const uint32_t room = kMaxJoined - joined->Msg_Length;
    const uint32_t take = std::min(p->textLength, room);
    if (take < p->textLength) cut = true;
    std::memcpy(joined->Msg_Content + joined->Msg_Length, p->text, take);
    joined->Msg_Length = joined->Msg_Length + take;
  }
  if (cut)
    LogF(kLogWarning, kSource, "WARNING|joined MO cut to %u bytes|MSG_ID=%s|REF=%u|PARTS=%u;", kMaxJoined,
         MsgIdText(part.record.Msg_Id).c_str(), part.reference, count);

  // Every stored part that filled a number of this message goes, duplicates too.
  m_parts.remove_if([&](const std::unique_ptr<LongSMSPart>& p) {
    return SameMessage(*p, part) && p->number >= 1 && p->number <= count;
  });
  return true;
}

bool CLongSMSLog::Add(const DeliverRecord& record) {
  auto part = std::make_unique<LongSMSPart>();
  if (!ParseLongSMSPart(record, part.get())) return false;
  auto joined = std::make_unique<DeliverRecord>();
  bool complete = false;
  try {
    MyLockGuard g(m_lock);
    complete = JoinOrStore(*part, joined.get());
  } catch (...) {
    LogText(kLogSevere, kSource, "Exception occured in CLongSMS::Merge");
    MyLockGuard g(m_lock);
    m_parts.push_back(std::move(part));
    return true;
  }
  if (complete && m_client) m_client->ProcessMO(*joined, static_cast<int>(part->count));
  return true;
}

void CLongSMSLog::expire() {
  const uint32_t now = m_clock();
  const uint32_t limit = m_expiryMs.load();
  try {
    MyLockGuard g(m_lock);
    for (auto it = m_parts.begin(); it != m_parts.end();) {
      if (now - (*it)->record.RecvTick >= limit) {
        std::unique_ptr<LongSMSPart> p = std::move(*it);
        it = m_parts.erase(it);
        if ((m_options == nullptr || m_options->DeliverExpiredPartsAlone()) && m_client) {
          // The part goes on as received, but only its kept bytes are content.
          if (p->record.Msg_Length > kKeptMoContent) p->record.Msg_Length = kKeptMoContent;
          m_client->ProcessMO(p->record, static_cast<int>(p->count));
        }
      } else {
        ++it;
      }
    }
  } catch (...) {
    LogText(kLogSevere, kSource, "Exception occured in CLongSMSLog::expire");
  }
}

LongSMSMerger::LongSMSMerger(ILongMOSink* client, CLongSMSLog* store) : m_client(client), m_store(store) {}

LongSMSMerger::~LongSMSMerger() { m_running = 0; }

void LongSMSMerger::Stop() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_running = 0;
  m_cv.notify_all();
}

void LongSMSMerger::Run() {
  try {
    while (m_running) {
      if (m_store) m_store->expire();
      std::unique_lock<std::mutex> lk(m_mutex);
      m_cv.wait_for(lk, std::chrono::milliseconds(m_intervalMs.load()), [&] { return m_running.load() == 0; });
    }
  } catch (...) {
    LogText(kLogSevere, kSource, "Exception occured in LongSMSMerger::Run");
  }
}

struct LongSMSMergerThread::Shared {
  std::mutex mutex;
  LongSMSMerger* merger = nullptr;  // null once the thread has deleted it
};

LongSMSMergerThread::LongSMSMergerThread(std::unique_ptr<LongSMSMerger> merger)
    : m_shared(std::make_shared<Shared>()) {
  m_shared->merger = merger.get();
  m_thread = std::thread([shared = m_shared, m = merger.release()] {
    m->Run();
    std::lock_guard<std::mutex> g(shared->mutex);
    delete m;
    shared->merger = nullptr;
  });
}

LongSMSMergerThread::~LongSMSMergerThread() {
  Stop();
  Join();
}

void LongSMSMergerThread::Stop() {
  std::lock_guard<std::mutex> g(m_shared->mutex);
  if (m_shared->merger) m_shared->merger->Stop();
}

void LongSMSMergerThread::Join() {
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace relay
