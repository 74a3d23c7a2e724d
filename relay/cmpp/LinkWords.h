// What a gateway link's results mean, in words for the operator's log: the
// login status of CMPP_CONNECT_RESP and the socket results the relay reports
// as Windows Sockets codes.
#pragma once
#include <cstdint>
#include <string>

namespace relay {

// The meaning of a refused login's Status, with what to check.
std::string LoginStatusWords(uint32_t status);
// The meaning of a socket result (a Windows Sockets code, 5 time-out, -1 peer closed).
std::string SocketResultWords(int result);

}  // namespace relay
