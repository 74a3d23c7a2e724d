// The WAP push SI body, byte by byte, and its text conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/merge/WapPush.h"

namespace relay {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kHead = {0x06, 0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x25, 0x06, 0x08, 0x03, 0xAE, 0x81, 0xEA,
                     0xAF, 0x82, 0xB4, 0x84, 0x02, 0x05, 0x6A, 0x00, 0x45, 0xC6, 0x08, 0x0C, 0x03};

Bytes Body(const std::string& address, const std::string& text) {
  auto b = BuildWapPushSI(address.data(), address.size(), text.data(), text.size());
  return Bytes(b->data, b->data + b->length);
}

Bytes Expected(const Bytes& address, const Bytes& text) {
  Bytes e = kHead;
  e.insert(e.end(), address.begin(), address.end());
  e.insert(e.end(), {0x00, 0x01, 0x03});
  e.insert(e.end(), text.begin(), text.end());
  e.insert(e.end(), {0x00, 0x01, 0x01});
  return e;
}

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(WapPush, AsciiAddressAndText) {
  const Bytes body = Body("wap.example.com/", "Hello");
  EXPECT_EQ(body.size(), 54u);
  EXPECT_EQ(body, Expected(Of("wap.example.com/"), Of("Hello")));
}

TEST(WapPush, EmptyAddressLeavesTheSchemeAlone) {
  const Bytes body = Body("", "t");
  EXPECT_EQ(body, Expected({}, Of("t")));
  EXPECT_EQ(Bytes(body.begin() + 25, body.begin() + 28), (Bytes{0x0C, 0x03, 0x00}));
}

TEST(WapPush, TextConversionByLeadBytes) {
  // GBK D6 D0 is one Chinese character: UTF-8 E4 B8 AD.
  EXPECT_EQ(Body("a", "\xD6\xD0"), Expected(Of("a"), {0xE4, 0xB8, 0xAD}));
  // High bytes that lead no double-byte character are copied as they are.
  EXPECT_EQ(Body("a", "\x80x\xFF"), Expected(Of("a"), {0x80, 'x', 0xFF}));
  // Not valid GBK: the text adds nothing, the tokens stay.
  EXPECT_EQ(Body("a", "ok\xD6"), Expected(Of("a"), {}));
  EXPECT_EQ(Body("\x81\x20", "b"), Expected({}, Of("b")));
}

TEST(WapPush, NeverPastTheBufferAndStillWellFormed) {
  const std::string longAddress(1200, 'a');
  const Bytes body = Body(longAddress, "text");
  EXPECT_EQ(body, Expected({}, Of("text")));
  const std::string fits(1024 - 33, 'b');  // exactly fills the buffer
  auto full = BuildWapPushSI(fits.data(), fits.size(), "", 0);
  EXPECT_EQ(full->length, 1024u);
  EXPECT_EQ(full->data[1023], 0x01);
  // 259 bytes of Chinese each way (the caller's limit) fit.
  std::string gbk;
  for (int i = 0; i < 129; ++i) gbk += "\xD6\xD0";
  gbk += 'x';
  auto big = BuildWapPushSI(gbk.data(), gbk.size(), gbk.data(), gbk.size());
  EXPECT_EQ(big->length, 33u + 2 * (129 * 3 + 1));
}

}  // namespace
}  // namespace relay
