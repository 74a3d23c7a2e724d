// The simulated gateway on the library's gateway-side server: start and
// stop, the login check against the client table, and the automatic
// "DELIVRD" status report for every destination of a submit that asks.
#pragma once
#include <cstdint>

#include "gwlink/gwlink.h"

namespace gwsim {

// The one server of the process.
gwlink::CCmppServer& Server();

// Starts display queue, log file, display thread and server; on failure
// shows "系统启动失败!" and runs StopGateway. True when started.
bool StartGateway();
// Stops the server and the display thread, writes the display to the log
// file and closes it. Always true.
bool StopGateway();
bool IsGatewayRunning();

// The library's login check (accept thread).
bool CheckLogin(const char* sourceAddr, const unsigned char* authenticationSource, unsigned int timestamp,
                const char* peerAddress, unsigned char* authenticationIsmg, char* serviceCode);
// MD5 over the login code, nine zero bytes, the secret and the timestamp as ten digits.
void CalcAuthenticationSource(const char* loginCode, const char* secret, unsigned int timestamp,
                              unsigned char* digest);
// MD5 over the status as four bytes in network order, AuthenticationSource and the secret.
void CalcAuthenticationIsmg(uint32_t status, const unsigned char* authenticationSource, const char* secret,
                            unsigned char* digest);

// The library's message callback (pool threads).
void OnSpMessage(gwlink::cmpp_sptosmg msg);

}  // namespace gwsim
