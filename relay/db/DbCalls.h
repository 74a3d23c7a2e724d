// The four stored-procedure calls that record what becomes of MTs, MOs and
// status reports. Texts are zero-terminated GBK strings (a null pointer
// counts as empty), except the MO text of AddDeliver, which is UTF-16.
#pragma once
#include <cstdint>
#include <string>

#include "relay/db/ServiceDatabase.h"

namespace relay {

// Marks a polled Submit row as sent, on DBConnectionQuery under QueryLock.
// 0 done, -1 database error, -2 other failure.
int UpdateSubmit(ServiceDatabase& svc, uint32_t Id, uint32_t MsgFmt, uint32_t SMSCount);

// A connection of the MT thread's mark writer, beside the four, closed when
// the writer ends.
using MarkConnection = SideConnection;
// UpdateSubmit on such a connection, counted like the other; its flag is not
// published (byte 84 is the query connection's).
int UpdateSubmit(ServiceDatabase& svc, MarkConnection& connection, uint32_t Id, uint32_t MsgFmt, uint32_t SMSCount);

// Records a submit's outcome (MsgId empty when it was not sent), on
// DBConnectionMT or, while that is in use, on a free outcome lane. 1 stored,
// 0 not; *reachable: whether the connection it used is up after the call.
int DelSubmit(ServiceDatabase& svc, uint32_t SubmitID, const char* MsgId, uint32_t SubmitResult,
              bool* reachable = nullptr);
// Closes the outcome lanes, each under its lock.
void CloseOutcomeLanes(ServiceDatabase& svc);

// Stores one MO, on DBConnectionMO. 1 stored, 0 not (the caller tries again).
int AddDeliver(ServiceDatabase& svc, const char* Mobile, const char16_t* Msg, uint32_t MsgLength,
               const char* SPNumber, const char* LinkId, const char* MsgId, int32_t ResponseCode,
               const char* ResponseInfo, const char* ReplyBody, int32_t ServiceId, int32_t PKTotal,
               const char* ServiceCode);

// Stores one status report, on DBConnectionSR. 1 stored, 0 not.
int AddStatusReport(ServiceDatabase& svc, const char* MsgId, const char* Stat, const char* Mobile,
                    const char* SubmitTime, const char* DoneTime);

// What the database said to the last call on this thread that failed (its
// errors' numbers and texts), for the lines that name it.
std::string LastCallError();

}  // namespace relay
