/*
 * Opens, re-opens and closes the relay's ADO connections, and writes database errors to the log.
 * OpenDatabaseConnection is the only open path: ReconnectDatabase calls it after closing whatever
 * the holder had, and turns any exception into 0 after logging it. CloseDatabaseConnections walks
 * the four holders and leaves each object in place, so a later reconnect finds it closed and
 * replaces it.
 */
#include "relay/db/DbConnect.h"

#include "relay/log/Log.h"

namespace relay {

using platform::ado::adConnectUnspecified;
using platform::ado::adStateClosed;
using platform::ado::adUseClient;
using platform::ado::ComError;
using platform::ado::Connection;
using platform::ado::ConnectionPtr;

void OpenDatabaseConnection(ServiceDatabase& svc, ConnectionPtr& holder) {
  holder = std::make_shared<Connection>();
  // The connection string is read through Setting, a copy taken under SettingsLock, because a
  // re-initialisation may be rewriting it.
  holder->Open(svc.Setting(svc.ConnectionString), "", "", adConnectUnspecified);
  holder->SetCursorLocation(adUseClient);
}

int ReconnectDatabase(ServiceDatabase& svc, ConnectionPtr& holder) {
  try {
    if (holder && holder->State() != adStateClosed) {
      holder->Close();
      holder.reset();
    }
    OpenDatabaseConnection(svc, holder);
    return 1;
  } catch (const ComError& e) {
    // If Open threw, holder already points at the new, unopened Connection, so its provider errors
    // are the ones logged.
    LogAdoErrors(holder.get());
    LogComError(e);
    return 0;
  } catch (...) {
    return 0;
  }
}

void CloseDatabaseConnections(ServiceDatabase& svc) {
  for (ConnectionPtr* c : {&svc.DBConnectionQuery, &svc.DBConnectionMT, &svc.DBConnectionMO, &svc.DBConnectionSR}) {
    try {
      if (*c && (*c)->State() != adStateClosed) (*c)->Close();
    } catch (...) {
    }
  }
}

void LogAdoErrors(const Connection* connection) {
  if (!connection) return;
  platform::ado::ErrorList errors = connection->Errors();
  for (long i = 0; i < errors.Count(); ++i) {
    const platform::ado::Error& e = errors.Item(i);
    LogF(kLogSevere, "db", "数据库异常：ErrorNumber:%ld;ErrorDescripe:%s", e.Number(), e.Description().c_str());
  }
}

void LogComError(const ComError& e) {
  LogF(kLogSevere, "db", "数据库异常：CODE=%d|MEANING=%s|SOURCE=%s|Description=%s", static_cast<int>(e.Error()),
       e.ErrorMessage().c_str(), e.Source().c_str(), e.Description().c_str());
}

}  // namespace relay
