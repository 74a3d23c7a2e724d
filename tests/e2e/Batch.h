// Batches of MT rows in the end-to-end tests: each row known by its own
// mobile number, and what became of each, told from the provider's tables and
// the test gateway's log.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/GatewayProcess.h"
#include "tests/e2e/ProviderDb.h"
#include "tests/e2e/RelayProcess.h"
#include "tests/e2e/TestSupport.h"
#include "relay/status/ServiceStatusBlock.h"

namespace e2e {

// What became of a batch of rows, each known by its own mobile number.
struct BatchOutcome {
  int rows = 0;
  int loggedOk = 0;       // in SubmitLog with result 0
  int loggedFailed = 0;   // in SubmitLog with a failure only (the send failed)
  int waiting = 0;        // still in Submit with SubmitState 0: polled again later
  int answerLost = 0;     // marked sent, no outcome, but the gateway received it
  int neverSent = 0;      // marked sent, no outcome, and the gateway never received it
  int lost = 0;           // in neither table
  int sentTwice = 0;      // the gateway received it more than once
  std::vector<long> neverSentIds, answerLostIds;

  std::string Describe() const {
    std::ostringstream s;
    s << rows << " rows: " << loggedOk << " logged ok, " << loggedFailed << " logged as failed, " << waiting
      << " waiting, " << answerLost << " sent without an outcome (answer lost), " << neverSent
      << " marked sent but never received by the gateway, " << lost << " in neither table, " << sentTwice
      << " sent twice";
    return s.str();
  }
};

inline BatchOutcome Classify(ProviderDb& db, const std::map<long, std::string>& mobileById, const GatewayProcess& gw) {
  std::map<std::string, int> received;
  for (const GwEvent& e : gw.Events("SUBMIT"))
    for (const std::string& d : e.List("dests")) ++received[d];
  std::map<long, std::pair<int, int>> logged;  // ok, failed outcomes
  for (const Row& r : db.Rows("SELECT SubmitID, SubmitResult FROM SubmitLog")) {
    auto& p = logged[std::atol(r.at("SubmitID").c_str())];
    (r.at("SubmitResult") == "0" ? p.first : p.second)++;
  }
  std::map<long, int> state;
  for (const Row& r : db.Rows("SELECT SubmitID, SubmitState FROM Submit"))
    state[std::atol(r.at("SubmitID").c_str())] = std::atoi(r.at("SubmitState").c_str());

  BatchOutcome o;
  for (const auto& [id, mobile] : mobileById) {
    ++o.rows;
    const int times = received.count(mobile) ? received[mobile] : 0;
    if (times > 1) ++o.sentTwice;
    if (logged.count(id)) {
      (logged[id].first > 0 ? o.loggedOk : o.loggedFailed)++;
    } else if (!state.count(id)) {
      ++o.lost;
    } else if (state[id] == 0) {
      ++o.waiting;
    } else if (times > 0) {
      ++o.answerLost;
      o.answerLostIds.push_back(id);
    } else {
      ++o.neverSent;
      o.neverSentIds.push_back(id);
    }
  }
  return o;
}

// No row waits any more and nothing has moved for three seconds.
inline bool WaitSettled(ProviderDb& db, const GatewayProcess& gw, std::chrono::milliseconds timeout = kLongWait) {
  std::string last;
  int same = 0;
  return WaitUntil(
      [&] {
        const long waiting = db.Scalar("SELECT COUNT(*) FROM Submit WHERE SubmitState = 0");
        const std::string now = std::to_string(waiting) + "/" +
                                std::to_string(db.Scalar("SELECT COUNT(*) FROM SubmitLog")) + "/" +
                                std::to_string(gw.Count("SUBMIT"));
        same = now == last ? same + 1 : 0;
        last = now;
        return waiting == 0 && same >= 3;
      },
      timeout, 1000ms);
}

inline std::map<long, std::string> AddBatch(ProviderDb& db, int count, const std::string& prefix) {
  std::map<long, std::string> rows;
  for (int i = 0; i < count; ++i) {
    char mobile[32];
    std::snprintf(mobile, sizeof mobile, "%s%06d", prefix.c_str(), i);
    rows[db.AddSubmit(mobile, "batch row " + std::to_string(i))] = mobile;
  }
  return rows;
}

inline std::string Ids(const std::vector<long>& ids) {
  std::string s;
  for (long id : ids) {
    if (!s.empty()) s += ',';
    s += std::to_string(id);
  }
  return s;
}

// A row marked as sent reached the gateway, has a failure on record, or was
// written and counted as sent on a link that had already gone (its answer
// never comes). Anything beyond that was dropped without being sent.
inline ::testing::AssertionResult NoRowDroppedUnsent(const BatchOutcome& o, RelayProcess& relay, const GatewayProcess& gw) {
  const long written = long(relay.Status(relay::kStatSubmitSent));
  const long inTransit = written - long(gw.Count("SUBMIT"));
  if (o.neverSent <= inTransit) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << o.Describe() << "; " << written << " submits written, " << inTransit
                                       << " of them lost with the link; SubmitIDs " << Ids(o.neverSentIds);
}

}  // namespace e2e
