// Opening and re-opening the relay's database connections, and the two
// loggers of database errors.
#pragma once
#include "platform/ado/ComError.h"
#include "platform/ado/Connection.h"
#include "relay/db/ServiceDatabase.h"

namespace relay {

// The open steps: a new Connection in the holder, opened with the
// connection string (empty user id and password, adConnectUnspecified),
// then client-side cursors. Raises platform::ado::ComError.
void OpenDatabaseConnection(ServiceDatabase& svc, platform::ado::ConnectionPtr& holder);

// Closes the holder's connection if it is open and opens a new one: 1 when
// open again, 0 when not (the ADO errors and the COM error logged). The
// caller holds the holder's connection lock (ServiceDatabase).
int ReconnectDatabase(ServiceDatabase& svc, platform::ado::ConnectionPtr& holder);

// Closes each of the four connections that is open (errors ignored); the
// holders keep their objects.
void CloseDatabaseConnections(ServiceDatabase& svc);

// One level-1 line per provider error of the connection; nothing for null.
void LogAdoErrors(const platform::ado::Connection* connection);
// One level-1 line for the caught error.
void LogComError(const platform::ado::ComError& e);

}  // namespace relay
