/*
 * Builds a RelaySettings from a settings section. It starts from the defaults, reads each page
 * field through its member pointer according to its kind, then reads the store-only keys by name.
 * A missing or unparsable value keeps its default, except for passwords. MTSpeedLimit alone is
 * range-checked.
 */
#include "relay/settings/RelaySettings.h"

#include "relay/log/Log.h"
#include "relay/settings/ParameterFields.h"

namespace relay {

RelaySettings DefaultRelaySettings(int32_t defaultLogLevel) {
  RelaySettings s;
  s.LogLevel = defaultLogLevel;
  return s;
}

RelaySettings ReadRelaySettings(const SettingsSection& section, int32_t defaultLogLevel) {
  RelaySettings s = DefaultRelaySettings(defaultLogLevel);
  for (const ParameterField& f : ParameterFields()) {
    switch (f.kind) {
      case FieldKind::Integer: s.*f.number = section.GetInteger(f.key, s.*f.number); break;
      case FieldKind::Text: s.*f.text = section.GetString(f.key, s.*f.text); break;
      // GetPassword takes no default, so a missing or undecodable password becomes empty.
      case FieldKind::Password: s.*f.text = section.GetPassword(f.key); break;
      case FieldKind::CheckBox: s.*f.flag = section.GetBoolean(f.key, s.*f.flag); break;
    }
  }
  s.Certificate = section.GetString("Certificate", s.Certificate);
  s.SP_UpdateSubmit = section.GetString("SP_UpdateSubmit", s.SP_UpdateSubmit);
  s.SP_DelSubmit = section.GetString("SP_DelSubmit", s.SP_DelSubmit);
  s.SP_AddDeliver = section.GetString("SP_AddDeliver", s.SP_AddDeliver);
  s.SP_AddStatusReport = section.GetString("SP_AddStatusReport", s.SP_AddStatusReport);
  // Rows per poll and segments per second: 0 or less would stop every MT
  // (or make each poll an SQL error), so such a value is refused.
  const int32_t speed = section.GetInteger("MTSpeedLimit", s.MTSpeedLimit);
  // For example, a stored 0 logs "MTSpeedLimit 0 is out of range (1 or more), 20 used" and keeps
  // 20.
  if (speed >= 1)
    s.MTSpeedLimit = speed;
  else
    LogF(kLogError, "MOBRELAY", "ERROR|Settings|MTSpeedLimit %d is out of range (1 or more), %d used", speed,
         s.MTSpeedLimit);
  s.WorkThreads = section.GetInteger("WorkThreads", s.WorkThreads);
  s.SocketTimeout = section.GetInteger("SocketTimeout", s.SocketTimeout);
  s.ConnectionTimeout = section.GetInteger("ConnectionTimeout", s.ConnectionTimeout);
  s.ReConnectSMGTimesOnStart = section.GetInteger("ReConnectSMGTimesOnStart", s.ReConnectSMGTimesOnStart);
  s.ReConnectSMGInterval = section.GetInteger("ReConnectSMGInterval", s.ReConnectSMGInterval);
  // This is not range-checked here; DeriveSettings keeps its own default for values below 1.
  s.LongMOMaxParts = section.GetInteger("LongMOMaxParts", s.LongMOMaxParts);
  return s;
}

}  // namespace relay
