/*
 * Keeps the map from names to pages under a single mutex. Add either overwrites or keeps an
 * existing entry, depending on Mode. Find hands back a shared_ptr copy, so a page that is replaced
 * stays alive until every request holding it has finished.
 */
#include "relay/web/WebResource.h"

namespace relay {

bool WebNameSpace::Add(const std::string& name, std::shared_ptr<WebResource> resource, Mode mode) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = resources_.find(name);
  if (it != resources_.end()) {
    if (mode == Mode::IfAbsent) return false;
    it->second = std::move(resource);
    return true;
  }
  resources_.emplace(name, std::move(resource));
  return true;
}

std::shared_ptr<WebResource> WebNameSpace::Find(const std::string& name) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = resources_.find(name);
  return it == resources_.end() ? nullptr : it->second;
}

}  // namespace relay
