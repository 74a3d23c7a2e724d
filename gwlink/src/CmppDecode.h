// Length checks and body decoding of received PDUs, shared by the two readers
// and the trace. Each takes the whole PDU (header included) and its length and
// returns the decode result: 0, 1 (DestUsr_tl outside 1..100), 4 (wrong length)
// or 7 (Registered_Delivery neither 0 nor 1). A wrong length leaves `out` as it was.
#pragma once
#include <cstdint>

#include "gwlink/CmppDefs.h"

namespace gwlink::detail {

unsigned CheckHeaderOnly(uint32_t length);
unsigned DecodeConnect(const unsigned char* pdu, uint32_t length, cmpp_connect& out);
unsigned DecodeConnectResp(const unsigned char* pdu, uint32_t length, cmpp_connect_resp& out);
unsigned DecodeSubmitResp(const unsigned char* pdu, uint32_t length, cmpp_submit_resp& out);
unsigned DecodeDeliverResp(const unsigned char* pdu, uint32_t length, cmpp_deliver_resp& out);
unsigned DecodeQuery(const unsigned char* pdu, uint32_t length, cmpp_query& out);
unsigned DecodeQueryResp(const unsigned char* pdu, uint32_t length, cmpp_query_resp& out);
unsigned DecodeCancel(const unsigned char* pdu, uint32_t length, cmpp_cancel& out);
unsigned DecodeCancelResp(const unsigned char* pdu, uint32_t length, cmpp_cancel_resp& out);
unsigned DecodeActiveTestResp(const unsigned char* pdu, uint32_t length, cmpp_active_test_resp& out);
// refuseLongContent: a Msg_Length above the record's 160 bytes gives 4 instead of
// keeping the first 160 (the gateway side refuses such a submit).
unsigned DecodeSubmit(const unsigned char* pdu, uint32_t length, cmpp_submit& out, bool refuseLongContent);
// maxContent: how many MO content bytes the record keeps. answerMsgId receives the
// Msg_Id for the DELIVER_RESP (zero when the length check failed first).
unsigned DecodeDeliver(const unsigned char* pdu, uint32_t length, cmpp_deliver& out, unsigned maxContent,
                       uint64_t* answerMsgId);

}  // namespace gwlink::detail
