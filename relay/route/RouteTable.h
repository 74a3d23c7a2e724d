// The service's route list: the enabled routes, longest SPNumber first, in
// the order of loading otherwise. A load replaces the whole list; loads and
// lookups exclude each other under the list's one lock, since MO workers
// look routes up while an initialisation loads them.
#pragma once
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "relay/route/RouteInfo.h"

namespace relay {

class RouteTable {
 public:
  // Runs the loader under the list's lock with the list itself; the loader
  // empties it once it has rows to put in. Afterwards the list is ordered by
  // SPNumber length, longest first (stable, so equal lengths keep their
  // order), whatever order the database used.
  bool Load(const std::function<bool(std::vector<RouteInfo>& list)>& loader);
  void Replace(std::vector<RouteInfo> routes);

  // The first route whose SPNumber is not empty and begins the number, byte
  // for byte: the longest matching one. False (route untouched) without one.
  bool GetRouteInfo(std::string_view number, RouteInfo& route) const;

  std::vector<RouteInfo> Snapshot() const;

 private:
  static void Order(std::vector<RouteInfo>& list);

  mutable std::mutex mu_;
  std::vector<RouteInfo> routes_;
};

}  // namespace relay
