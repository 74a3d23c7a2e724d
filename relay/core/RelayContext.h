// What the relay client needs of the service object: the database layer and
// status block, the options it reads, and the route lookup and MO post.
#pragma once
#include <cstdint>
#include <string>

#include "relay/db/ServiceDatabase.h"
#include "relay/journal/Journal.h"
#include "relay/journal/MtMarks.h"
#include "relay/journal/StoreQueue.h"
#include "relay/merge/LongSMSLog.h"
#include "relay/route/RouteInfo.h"

namespace relay {

class RelayContext : public ILongMOOptions {
 public:
  virtual ServiceDatabase& Database() = 0;
  virtual bool MergeLongMO() const = 0;
  virtual bool ForwardMOsOverHttp() const = 0;
  // True once the service stops: the client ends its start-up attempts.
  virtual bool StopRequested() const { return false; }
  // The route whose SPNumber is the longest prefix of destId.
  virtual bool GetRouteInfo(const char* destId, RouteInfo* route) = 0;
  // Posts one MO to the route's interface; the result of the last attempt.
  virtual bool MORequest(uint8_t msgFmt, const uint8_t* text, uint32_t length, const char* srcTerminalId,
                         const char* linkId, const char* msgIdText, const RouteInfo& route, int32_t* responseCode,
                         std::string* responseText, std::string* replyBody) = 0;
  // The journal, the queue of what waits for the database and the MT marks,
  // all living as long as the service process (null where there are none).
  virtual Journal* GetJournal() { return nullptr; }
  virtual StoreQueue* Stores() { return nullptr; }
  virtual MtMarks* Marks() { return nullptr; }
};

}  // namespace relay
