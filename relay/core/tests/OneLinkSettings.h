// The relay client's settings for one MT-and-MO link to a test gateway on
// 127.0.0.1, logged in once at start.
#pragma once
#include <cstdint>

#include "relay/settings/RelaySettings.h"

namespace relay::test {

inline RelaySettings OneLinkSettings(uint16_t port, int32_t workThreads) {
  RelaySettings s = DefaultRelaySettings(2);
  s.SMGAddress = "127.0.0.1";
  s.MTAndMOPort = port;
  s.MTAndMOConnections = 1;
  s.SPLoginName = "901234";
  s.SPPassword = "pw";
  s.WorkThreads = workThreads;
  s.SocketTimeout = 10;
  s.ReConnectSMGTimesOnStart = 1;
  return s;
}

}  // namespace relay::test
