// The send probe's database side: the connection to the provider's ODBC data
// source, the call of the MT stored procedure (uspAddSubmit by default) and
// the message boxes that report the provider's errors and the COM error.
// Everything runs on the dialog's thread; the boxes are owned by `owner`.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ado/ado.h"

class QWidget;

namespace sendprobe {

// "DSN=%s;Uid=%s;Pwd=%s;" from GBK values, as the ODBC layer takes it
// (UTF-8). A value holding ';', '{' or '}' goes in braces with '}' doubled,
// so that no value can add attributes of its own.
std::string BuildConnectionString(std::string_view dataSourceGbk, std::string_view userGbk,
                                  std::string_view passwordGbk);

// The text of one provider error: "Error number: %x\n Error Description: %s\n".
std::string ProviderErrorText(const platform::ado::Error& error);
// "code = %d, meaning = %s, source = %s, desc = %s"; "(null)" for the source
// and description of an error without error information.
std::string ComErrorText(const platform::ado::ComError& error);

// One OK box without icon per error of the connection's Errors collection,
// each also written to standard output; nothing when there is no connection.
void ReportProviderErrors(QWidget* owner, const platform::ado::ConnectionPtr& connection);
// One warning box with ComErrorText.
void ReportComError(QWidget* owner, const platform::ado::ComError& error);

// Appends the seven input parameters "Mobile", "Msg", "SrcId", "ServiceId",
// "FeeType", "FeeValue", "LinkId" (adBSTR, sized by their GBK byte length).
// The texts are GBK, in the argument order of CProbeDatabase::CallAddSubmit.
void AppendAddSubmitParameters(platform::ado::Command& command, const std::string& mobile,
                               const std::string& spNumber, const std::string& message,
                               const std::string& serviceId, const std::string& feeType,
                               const std::string& feeCode, const std::string& linkId);

// The seven texts of one MT, GBK.
struct ProbeMessage {
  std::string Mobile;
  std::string SPNumber;
  std::string Message;
  std::string ServiceID;
  std::string FeeType;
  std::string FeeCode;
  std::string LinkID;
};

class CProbeDatabase {
 public:
  explicit CProbeDatabase(QWidget* owner = nullptr) : m_pOwner(owner) {}
  ~CProbeDatabase();
  CProbeDatabase(const CProbeDatabase&) = delete;
  CProbeDatabase& operator=(const CProbeDatabase&) = delete;

  void SetOwner(QWidget* owner) { m_pOwner = owner; }
  // UTF-8, as BuildConnectionString gives it; used by the next open.
  void SetConnectionString(std::string connectionString);
  // GBK; the procedure the next calls run.
  void SetProcedureName(std::string procNameGbk) { m_strProcName = std::move(procNameGbk); }

  // Closes an open connection, puts a new one in its place and opens it
  // with the connection string. Reports a COM error (provider errors first)
  // and returns false when the open fails.
  bool OpenConnection(platform::ado::ConnectionPtr& connection);
  // Opens the connection anew (an open one is closed first) and sets the
  // connected flag to the outcome: the test button's use.
  bool TestConnection();

  // Runs the procedure once with the seven texts (an open connection is
  // used again as it is). On failure shows the reports and "发送失败!".
  bool CallAddSubmit(const std::string& mobile, const std::string& spNumber, const std::string& message,
                     const std::string& serviceId, const std::string& feeType, const std::string& feeCode,
                     const std::string& linkId);

  struct SendOutcome {
    uint32_t Calls = 0;   // calls made, the failed one included
    bool Failed = false;  // stopped at a failed call
  };
  // Up to count calls, stopping at the first that fails.
  SendOutcome SendRepeated(uint32_t count, const ProbeMessage& message);

  // Closes the connection when it is open (the object is kept).
  void CloseIfOpen();

  bool Connected() const { return m_bConnected; }
  const platform::ado::ConnectionPtr& Connection() const { return m_pConnection; }

 private:
  QWidget* m_pOwner;
  platform::ado::ConnectionPtr m_pConnection;
  bool m_bConnected = false;
  std::string m_strConnection;
  std::string m_strProcName = "uspAddSubmit";
};

}  // namespace sendprobe
