// Login digests of the gateway side: the expected AuthenticationSource of an
// SP's CMPP_CONNECT and the AuthenticationISMG of the answer.
#pragma once
#include <cstdint>
#include <string>

#include "tools/testgw/GwPdu.h"

namespace testgw {

// MD5 over the login text, nine zero bytes, the secret and the Timestamp
// written as ten digits with leading zeros.
void CalcAuthenticationSource(const std::string& sourceAddr, const std::string& secret, uint32_t timestamp,
                              uint8_t out[16]);

// MD5 over Status at the layout's width, the received AuthenticationSource and the secret.
void CalcAuthenticationIsmg(Layout layout, uint32_t status, const uint8_t authSource[16], const std::string& secret,
                            uint8_t out[16]);

// Compares all 16 bytes without an early exit.
bool DigestsEqual(const uint8_t a[16], const uint8_t b[16]);

}  // namespace testgw
