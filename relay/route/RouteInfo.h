// One enabled row of table Service: the route of the MOs whose destination
// number begins with its SPNumber, and the address they are posted to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace relay {

// Texts as the database gives them in the ANSI code page, cut to these sizes.
inline constexpr size_t kRouteTextBytes = 50;
inline constexpr size_t kPostInterfaceBytes = 259;

struct RouteInfo {
  std::string ServiceCode;
  std::string FeeType;
  std::string FeeCode;
  std::string SPNumber;
  std::string PostInterface;
  int32_t ServiceID = 0;

  bool operator==(const RouteInfo&) const = default;
};

}  // namespace relay
