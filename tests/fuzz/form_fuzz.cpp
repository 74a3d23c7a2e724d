// libFuzzer target: the configuration page's form parser on any body, as a
// URL-encoded form or (first byte odd) a multipart one.
#include <Poco/Net/NameValueCollection.h>

#include <cstdint>
#include <string>

#include "relay/web/ConfigPage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string type = (data[0] & 1) ? "multipart/form-data; boundary=XyZ" : "application/x-www-form-urlencoded";
  Poco::Net::NameValueCollection fields;
  relay::ParseFormFields(type, std::string(reinterpret_cast<const char*>(data) + 1, size - 1), fields);
  return 0;
}
