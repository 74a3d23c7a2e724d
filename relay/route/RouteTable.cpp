/*
 * Holds the route list under one mutex, kept longest SPNumber first so that GetRouteInfo's first
 * prefix match is also the longest. Load and Replace both reorder the list before it is used.
 */
#include "relay/route/RouteTable.h"

#include <algorithm>

namespace relay {

void RouteTable::Order(std::vector<RouteInfo>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const RouteInfo& a, const RouteInfo& b) { return a.SPNumber.size() > b.SPNumber.size(); });
}

bool RouteTable::Load(const std::function<bool(std::vector<RouteInfo>& list)>& loader) {
  std::lock_guard<std::mutex> g(mu_);
  bool ok = loader(routes_);
  // The list is ordered even when the loader fails, so a partial list still matches longest first.
  Order(routes_);
  return ok;
}

void RouteTable::Replace(std::vector<RouteInfo> routes) {
  Order(routes);
  std::lock_guard<std::mutex> g(mu_);
  routes_ = std::move(routes);
}

bool RouteTable::GetRouteInfo(std::string_view number, RouteInfo& route) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const RouteInfo& r : routes_) {
    if (r.SPNumber.empty() || number.size() < r.SPNumber.size()) continue;
    // For example, with "10658" and "1065" loaded, the number "106581234" matches "10658".
    if (number.compare(0, r.SPNumber.size(), r.SPNumber) == 0) {
      route = r;
      return true;
    }
  }
  return false;
}

std::vector<RouteInfo> RouteTable::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return routes_;
}

}  // namespace relay
