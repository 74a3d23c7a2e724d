#include "relay/route/RouteLoader.h"

#include <cerrno>

#include "platform/ado/ComError.h"
#include "platform/ado/Connection.h"
#include "platform/ado/Constants.h"
#include "platform/gbk.h"
#include "relay/db/DbConnect.h"
#include "relay/db/DbFields.h"
#include "relay/log/Log.h"

namespace relay {
namespace {

using platform::ado::Variant;

// A text column in the ANSI code page, cut to at most max bytes without
// splitting a double-byte character. NULL gives an empty text.
std::string ReadText(const platform::ado::Recordset& rs, const char* name, size_t max) {
  const Variant& v = rs.Fields().Item(name).Value();
  std::string text;
  if (v.vt() == platform::ado::VT_BSTR)
    text = platform::Utf16ToGbk(v.bstrVal());
  else if (!v.IsEmptyOrNull())
    text = v.ToUtf8();
  if (text.size() > max) {
    size_t n = 0;
    while (n < max) {
      size_t step = platform::IsDBCSLeadByte(static_cast<unsigned char>(text[n])) ? 2 : 1;
      if (n + step > max) break;
      n += step;
    }
    text.resize(n);
  }
  return text;
}

}  // namespace

// One statement for every database type: table Service has ordinary names
// in every script, and len() is built in or created by the script.
std::string RouteStatement(std::string_view) {
  return "SELECT * FROM Service WHERE EnableRoute > 0 ORDER BY len(spnumber) DESC";
}

RouteInfo ReadRoute(const platform::ado::Recordset& rs) {
  RouteInfo r;
  r.ServiceCode = ReadText(rs, "ServiceCode", kRouteTextBytes);
  int32_t id = 0;
  if (GetFieldValue(rs, "ServiceID", &id) == 1) r.ServiceID = id;
  r.FeeType = ReadText(rs, "FeeType", kRouteTextBytes);
  r.FeeCode = ReadText(rs, "FeeCode", kRouteTextBytes);
  r.SPNumber = ReadText(rs, "SPNumber", kRouteTextBytes);
  r.PostInterface = ReadText(rs, "PostInterface", kPostInterfaceBytes);
  return r;
}

bool GetAllRouteInfo(ServiceDatabase& db, RouteTable& routes, std::string_view dbType) {
  MyLockGuard queryLock(db.QueryLock);  // the store queue's drainer may be marking rows on it
  if (db.QueryConnectionFlag.load() == 0 || !db.DBConnectionQuery) return false;
  platform::ado::ConnectionPtr conn = db.DBConnectionQuery;
  return routes.Load([&](std::vector<RouteInfo>& list) {
    try {
      std::unique_ptr<platform::ado::Recordset> rs = conn->Execute(RouteStatement(dbType));
      list.clear();
      if (rs && rs->State() == platform::ado::adStateOpen && !rs->EndOfFile()) {
        rs->MoveFirst();
        while (!rs->EndOfFile()) {
          RouteInfo r = ReadRoute(*rs);
          list.push_back(r);
          LogF(kLogError, "MOBRELAY",
               "RouteInfo: ServiceID = %d, ServiceCode = %s, FeeType = %s, FeeCode = %s, SPNumber = %s, "
               "PostInterface = %s",
               r.ServiceID, platform::GbkToUtf8(r.ServiceCode).c_str(), platform::GbkToUtf8(r.FeeType).c_str(),
               platform::GbkToUtf8(r.FeeCode).c_str(), platform::GbkToUtf8(r.SPNumber).c_str(),
               platform::GbkToUtf8(r.PostInterface).c_str());
          rs->MoveNext();
        }
      }
      if (rs && rs->State() == platform::ado::adStateOpen) rs->Close();
      return true;
    } catch (const platform::ado::ComError& e) {
      LogAdoErrors(conn.get());
      LogComError(e);
      return false;
    } catch (...) {
      LogF(kLogError, "MOBRELAY", "EXCEPTION|GetAllRouteInfo|ERR=%d", errno);
      return false;
    }
  });
}

}  // namespace relay
