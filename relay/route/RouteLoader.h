// Loading the route list from table Service on the query connection
// (GetAllRouteInfo), and reading one route from a record set's row.
#pragma once
#include <string>
#include <string_view>

#include "platform/ado/Recordset.h"
#include "relay/db/ServiceDatabase.h"
#include "relay/route/RouteInfo.h"
#include "relay/route/RouteTable.h"

namespace relay {

// The statement for the database type. "mssql" and "mysql" use
// "SELECT * FROM Service WHERE EnableRoute > 0 ORDER BY len(spnumber) DESC"
// (the MySQL schema provides len()); "oracle" orders by LENGTH on the
// quoted names. Any other type gets the first form.
std::string RouteStatement(std::string_view dbType);

// The current row as a route, columns read in the order ServiceCode,
// ServiceID, FeeType, FeeCode, SPNumber, PostInterface. Raises
// platform::ado::ComError for a missing column.
RouteInfo ReadRoute(const platform::ado::Recordset& rs);

// True when the statement ran and every row was read (no rows included).
// False when the query connection is down (list untouched), or on an error:
// a database error logs the connection's ADO errors and the COM error, any
// other "EXCEPTION|GetAllRouteInfo|ERR=" with the system error code; the list
// then holds the rows read before it. One "RouteInfo: ..." line (level 2)
// per route.
bool GetAllRouteInfo(ServiceDatabase& db, RouteTable& routes, std::string_view dbType = "mssql");

}  // namespace relay
