/*
 * Collects the parts of concatenated MOs, keyed by reference and lower-cased sender, and hands a
 * message to the sink once it holds every number from 1 to the announced count. Add parses the
 * header, then JoinOrStore runs under the store lock and either joins or stores; Add makes its
 * sink calls after releasing that lock. Parts live in one arrival-ordered list that owns them, and
 * an index maps each message key to iterators into that list; Store and Take keep the two in step.
 * A merger thread calls expire at an interval, handing on alone each part older than the expiry
 * time.
 */
#include "relay/merge/LongSMSLog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "platform/tick.h"
#include "relay/cmpp/MsgId.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

// Component name on every log line written from this file.
constexpr const char* kSource = "LongSMSLog";

}  // namespace

// Example: content 05 00 03 2A 02 01 'A' 'B' gives reference 0x2A, count 2, number 1 and text "AB"
// after a 6-byte header.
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
    // Big-endian: bytes 01 2C give 300. The key ignores kind, so equal values in the two forms
    // meet in one message.
    part->reference = (uint32_t{c[3]} << 8) | c[4];
    part->count = c[5];
    part->number = c[6];
  } else {
    return false;
  }
  // The codec keeps at most 160 content bytes, whatever Msg_Length says.
  const uint32_t kept = std::min<uint32_t>(length, kKeptMoContent);
  // Example: Msg_Length 200 is kept to 160, minus a 6-byte header gives textLength 154.
  part->textLength = kept - header;
  std::memset(part->text, 0, sizeof part->text);
  std::memcpy(part->text, c + header, part->textLength);
  // The whole record is kept so a part going on alone carries its original header and bytes.
  std::memcpy(&part->record, &record, sizeof record);
  return true;
}

CLongSMSLog::CLongSMSLog(ILongMOSink* client, const ILongMOOptions* options)
    : m_client(client), m_options(options), m_clock(&platform::GetTickCount) {}

CLongSMSLog::~CLongSMSLog() {
  MyLockGuard g(m_lock);
  m_index.clear();
  m_parts.clear();
}

size_t CLongSMSLog::KeyHash::operator()(const MessageKey& k) const {
  // Mixes the sender's string hash with the reference, so one sender's messages spread over
  // buckets.
  return std::hash<std::string>()(k.second) * 31 + k.first;
}

CLongSMSLog::MessageKey CLongSMSLog::KeyOf(const LongSMSPart& part) {
  const char* id = part.record.Src_terminal_Id;
  // strnlen bounds the read when the field is full with no terminator; lower-casing makes "AB1"
  // and "ab1" one sender.
  std::string sender(id, strnlen(id, sizeof part.record.Src_terminal_Id));
  for (char& c : sender) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {part.reference, std::move(sender)};
}

void CLongSMSLog::Store(std::unique_ptr<LongSMSPart> part) {
  MessageKey key = KeyOf(*part);
  m_parts.push_back(std::move(part));
  // List iterators stay valid while other nodes come and go, so an index entry only needs removing
  // when its own node is taken.
  m_index[std::move(key)].push_back(std::prev(m_parts.end()));
}

std::unique_ptr<LongSMSPart> CLongSMSLog::Take(PartList::iterator it) {
  // The lookup must come before the list erase, since KeyOf reads the part through the iterator;
  // an emptied vector takes its key with it.
  auto found = m_index.find(KeyOf(**it));
  if (found != m_index.end()) {
    auto& parts = found->second;
    parts.erase(std::remove(parts.begin(), parts.end(), it), parts.end());
    if (parts.empty()) m_index.erase(found);
  }
  std::unique_ptr<LongSMSPart> part = std::move(*it);
  m_parts.erase(it);
  return part;
}

void CLongSMSLog::HandOnAlone(LongSMSPart& part) {
  // With null options parts always go on; otherwise a refused part, or any part when there is no
  // client, reaches no sink.
  if ((m_options != nullptr && !m_options->DeliverExpiredPartsAlone()) || m_client == nullptr) return;
  // The part goes on as received, but only its kept bytes are content.
  if (part.record.Msg_Length > kKeptMoContent) part.record.Msg_Length = kKeptMoContent;
  // A one-element array, passed on as the span of journal records.
  const uint64_t ids[] = {part.journalId};
  m_client->ProcessMO(part.record, static_cast<int>(part.count), ids);
}

size_t CLongSMSLog::StoredParts() {
  MyLockGuard g(m_lock);
  return m_parts.size();
}

bool CLongSMSLog::JoinOrStore(std::unique_ptr<LongSMSPart>& newPart, DeliverRecord* joined,
                              std::unique_ptr<LongSMSPart>* evicted, std::vector<uint64_t>* done) {
  const LongSMSPart& part = *newPart;
  const MessageKey key = KeyOf(part);
  auto found = m_index.find(key);
  std::vector<const LongSMSPart*> message;  // stored parts of the message, list order, then the new one
  if (found != m_index.end())
    for (PartList::iterator it : found->second) message.push_back(it->get());
  message.push_back(&part);

  const uint32_t count = part.count;
  // Index 0 stays unused so part numbers index directly.
  std::vector<const LongSMSPart*> byNumber(count + 1, nullptr);
  for (const LongSMSPart* p : message)
    if (p->number >= 1 && p->number <= count && byNumber[p->number] == nullptr) byNumber[p->number] = p;
  // A count of 0 is never complete.
  const bool complete =
      count >= 1 && std::all_of(byNumber.begin() + 1, byNumber.end(), [](const LongSMSPart* p) { return p != nullptr; });
  if (!complete) {
    // A part received again is the same part: one copy is kept, so nothing
    // goes on twice at expiry.
    if (found != m_index.end())
      for (PartList::iterator it : found->second)
        if ((*it)->number == part.number && (*it)->count == part.count) {
          done->push_back(uint64_t{part.journalId});  // packed: a copy, not a reference
          return false;
        }
    // A missing part (the first or any later one) is awaited, never skipped:
    // the message joins when it arrives, or its parts go on alone at expiry.
    // A full store makes room by pushing its oldest part out.
    const uint32_t limit = m_options ? m_options->LongMOMaxParts() : ILongMOOptions::kDefaultMaxParts;
    // A limit of 0 means no bound. Add hands the evicted part on after the lock is released.
    if (limit > 0 && m_parts.size() >= limit) *evicted = Take(m_parts.begin());
    Store(std::move(newPart));
    return false;
  }

  // The new part's record is the base, so Msg_Id and sender come from the part that arrived last;
  // TP_udhi is cleared because the joined text holds no header.
  std::memcpy(joined, &part.record, sizeof *joined);
  joined->TP_udhi = 0;
  joined->Msg_Length = 0;
  std::memset(joined->Msg_Content, 0, sizeof joined->Msg_Content);
  bool cut = false;
  for (uint32_t n = 1; n <= count; ++n) {
    const LongSMSPart* p = byNumber[n];
    // Example: 60 parts of 154 bytes make 9240, cut at kMaxJoined, which keeps the last byte of
    // Msg_Content zero.
    const uint32_t room = kMaxJoined - joined->Msg_Length;
    const uint32_t take = std::min(p->textLength, room);
    if (take < p->textLength) cut = true;
    std::memcpy(joined->Msg_Content + joined->Msg_Length, p->text, take);
    joined->Msg_Length = joined->Msg_Length + take;
  }
  if (cut)
    LogF(kLogWarning, kSource, "WARNING|joined MO cut to %u bytes|MSG_ID=%s|REF=%u|PARTS=%u;", kMaxJoined,
         MsgIdText(part.record.Msg_Id).c_str(), part.reference, count);

  // No part of the message stays in the store: the copies, and stale parts
  // of its reference and sender whose numbers it does not have, go with it.
  if (found != m_index.end()) {
    // Copied because Take edits found->second and erases the map entry once it is empty.
    std::vector<PartList::iterator> taken = found->second;
    for (PartList::iterator it : taken) done->push_back(uint64_t{Take(it)->journalId});
  }
  // The new part was never stored, so its record is added directly.
  done->push_back(uint64_t{part.journalId});
  return true;
}

bool CLongSMSLog::Add(const DeliverRecord& record, uint64_t journalId) {
  auto part = std::make_unique<LongSMSPart>();
  if (!ParseLongSMSPart(record, part.get())) return false;
  part->journalId = journalId;
  // Read now: part may be moved into the store below.
  const int count = static_cast<int>(part->count);
  auto joined = std::make_unique<DeliverRecord>();
  std::unique_ptr<LongSMSPart> evicted;
  std::vector<uint64_t> done;
  bool complete = false;
  try {
    MyLockGuard g(m_lock);
    complete = JoinOrStore(part, joined.get(), &evicted, &done);
  } catch (...) {
    LogText(kLogSevere, kSource, "Exception occured in CLongSMS::Merge");
    complete = false;
    done.clear();
    // A non-null part here was never stored; keeping it lets it expire rather than vanish.
    if (part) {
      MyLockGuard g(m_lock);
      Store(std::move(part));
    }
  }
  if (evicted) {
    LogF(kLogError, kSource, "ERROR|long MO store full, oldest part handed on alone|MSG_ID=%s|REF=%u|PART=%u/%u;",
         MsgIdText(evicted->record.Msg_Id).c_str(), evicted->reference, evicted->number, evicted->count);
    HandOnAlone(*evicted);
  }
  if (complete && m_client) {
    m_client->ProcessMO(*joined, count, done);
  } else if (m_client) {
    // Only a dropped copy fills done without a join.
    for (uint64_t id : done) m_client->PartDropped(id);
  }
  return true;
}

std::vector<CLongSMSLog::Waiting> CLongSMSLog::TakeParts() {
  MyLockGuard g(m_lock);
  std::vector<Waiting> parts;
  parts.reserve(m_parts.size());
  // uint64_t{} copies the packed field rather than binding to it.
  for (const std::unique_ptr<LongSMSPart>& p : m_parts) parts.push_back({p->record, uint64_t{p->journalId}});
  m_index.clear();
  m_parts.clear();
  return parts;
}

void CLongSMSLog::expire() {
  const uint32_t now = m_clock();
  const uint32_t limit = m_expiryMs.load();
  try {
    MyLockGuard g(m_lock);
    for (auto it = m_parts.begin(); it != m_parts.end();) {
      // Unsigned subtraction survives the tick wrap: RecvTick 0xFFFFFF00 and now 300000 later,
      // wrapped, still differ by 300000.
      if (now - (*it)->record.RecvTick >= limit) {
        // The next node is saved first, since Take erases this one.
        auto next = std::next(it);
        std::unique_ptr<LongSMSPart> p = Take(it);
        it = next;
        // Called with the store lock still held.
        HandOnAlone(*p);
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
  // Set under m_mutex, so Run cannot check the predicate, miss the change and then sleep through
  // the notify.
  m_running = 0;
  m_cv.notify_all();
}

void LongSMSMerger::Run() {
  try {
    while (m_running) {
      if (m_store) m_store->expire();
      std::unique_lock<std::mutex> lk(m_mutex);
      // Wakes early only when the running flag has been cleared.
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
  // The released merger belongs to the thread from here on; each side holds Shared, so it outlives
  // both.
  m_thread = std::thread([shared = m_shared, m = merger.release()] {
    m->Run();
    std::lock_guard<std::mutex> g(shared->mutex);
    // Deleting and nulling under the mutex means Stop sees either a live merger or null.
    delete m;
    shared->merger = nullptr;
  });
}

LongSMSMergerThread::~LongSMSMergerThread() {
  // Stop comes first, else Join would wait out Run's loop.
  Stop();
  Join();
}

void LongSMSMergerThread::Stop() {
  std::lock_guard<std::mutex> g(m_shared->mutex);
  if (m_shared->merger) m_shared->merger->Stop();
}

void LongSMSMergerThread::Join() {
  // joinable makes a second Join, or the destructor after Join, do nothing.
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace relay
