// A relay service for client tests without a database: every outcome, MO and
// report waits in the store queue (never started) and stays open in the
// journal at `path`, where the test reads it back once the client is gone.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "relay/core/RelayContext.h"
#include "relay/journal/Journal.h"
#include "relay/journal/StoreQueue.h"

namespace relay::test {

class JournalService : public RelayContext {
 public:
  explicit JournalService(const std::string& path, bool mergeLongMO = false) : merge_(mergeLongMO) {
    journal_.Open(path);
  }
  ServiceDatabase& Database() override { return db_; }
  bool MergeLongMO() const override { return merge_; }
  bool DeliverExpiredPartsAlone() const override { return true; }
  bool ForwardMOsOverHttp() const override { return false; }
  bool GetRouteInfo(const char*, RouteInfo*) override { return false; }
  bool MORequest(uint8_t, const uint8_t*, uint32_t, const char*, const char*, const char*, const RouteInfo&,
                 int32_t*, std::string*, std::string*) override {
    return false;
  }
  Journal* GetJournal() override { return &journal_; }
  StoreQueue* Stores() override { return &stores_; }

 private:
  bool merge_;
  ServiceDatabase db_;
  Journal journal_;
  StoreQueue stores_{journal_};
};

// The outcomes a journal holds open, by SubmitID: (result, Msg_Id text) in
// their order; `sentOpen` counts the submit records still open.
struct JournalOutcomes {
  std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> bySubmitId;
  int sentOpen = 0;
};

inline JournalOutcomes ReadOutcomes(const std::string& path) {
  Journal reader;
  JournalOutcomes out;
  if (!reader.Open(path)) return out;
  for (const Journal::Entry& e : reader.Leftover()) {
    uint32_t id = 0, result = 0;
    std::string msgId;
    if (e.kind == Journal::kSent) ++out.sentOpen;
    if (e.kind == Journal::kOutcome && ParseOutcome(e.payload, id, msgId, result))
      out.bySubmitId[id].emplace_back(result, msgId);
  }
  return out;
}

}  // namespace relay::test
