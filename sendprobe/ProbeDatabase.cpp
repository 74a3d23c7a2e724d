/*
 * Talks to the database: GBK inputs become UTF-8 for the connection string and procedure name, and
 * UTF-16 for parameter values. The stored procedure runs with seven positional parameters on a
 * connection opened on demand. Each entry point catches its own exceptions and turns them into
 * message boxes owned by m_pOwner, provider errors first and the COM error after them. The
 * connection string, which holds the password, is zeroed before it is replaced or destroyed.
 */
#include "sendprobe/ProbeDatabase.h"

#include <cstdio>
#include <memory>

#include <QString>

#include "platform/gbk.h"
#include "platform/gui/MessageBox.h"
#include "sendprobe/ProbeTexts.h"

namespace sendprobe {
namespace {

using namespace platform::ado;

// Braces are added only when needed. For example, a;b becomes {a;b} and x}y becomes {x}}y}, while
// a plain value passes through unchanged.
std::string OdbcValue(std::string_view gbk) {
  std::string utf8 = platform::GbkToUtf8(gbk);
  if (utf8.find_first_of(";{}") == std::string::npos) return utf8;
  std::string out = "{";
  for (char c : utf8) {
    out += c;
    if (c == '}') out += '}';
  }
  out += '}';
  return out;
}

void Wipe(std::string& s) {
  // The writes go through a volatile pointer so they are not dropped as dead stores before
  // clear().
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

void Box(QWidget* owner, const std::string& textUtf8, unsigned flags) {
  platform::gui::ShowMessageBox(owner, QString::fromStdString(textUtf8), QString::fromLatin1(kProgramName), flags);
}

}  // namespace

std::string BuildConnectionString(std::string_view dataSourceGbk, std::string_view userGbk,
                                  std::string_view passwordGbk) {
  // The escaped password is kept in its own local so that this copy can be zeroed once it has been
  // concatenated.
  std::string pwd = OdbcValue(passwordGbk);
  std::string cs = "DSN=" + OdbcValue(dataSourceGbk) + ";Uid=" + OdbcValue(userGbk) + ";Pwd=" + pwd + ";";
  Wipe(pwd);
  return cs;
}

std::string ProviderErrorText(const Error& error) {
  char number[16];
  // The value is cast through uint32_t so a negative number prints as unsigned hex; for example,
  // -1 gives ffffffff, which fits the 16-byte buffer.
  std::snprintf(number, sizeof number, "%x", static_cast<unsigned>(static_cast<uint32_t>(error.Number())));
  return std::string("Error number: ") + number + "\n Error Description: " + error.Description() + "\n";
}

std::string ComErrorText(const ComError& error) {
  const bool info = error.HasErrorInfo();
  return "code = " + std::to_string(error.Error()) + ", meaning = " + error.ErrorMessage() +
         ", source = " + (info ? error.Source() : std::string("(null)")) +
         ", desc = " + (info ? error.Description() : std::string("(null)"));
}

void ReportProviderErrors(QWidget* owner, const ConnectionPtr& connection) {
  if (!connection) return;
  ErrorList errors = connection->Errors();
  for (long i = 0; i < errors.Count(); ++i) {
    const std::string text = ProviderErrorText(errors.Item(i));
    // Each text is flushed to standard output before its box is shown.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    Box(owner, text, platform::gui::MB_OK);
  }
}

void ReportComError(QWidget* owner, const ComError& error) {
  Box(owner, ComErrorText(error), platform::gui::MB_ICONWARNING);
}

void AppendAddSubmitParameters(Command& command, const std::string& mobile, const std::string& spNumber,
                               const std::string& message, const std::string& serviceId, const std::string& feeType,
                               const std::string& feeCode, const std::string& linkId) {
  // By position, in the procedure's order (not the order of the arguments).
  const std::pair<const char*, const std::string*> params[] = {
      {"Mobile", &mobile},   {"Msg", &message},      {"SrcId", &spNumber}, {"ServiceId", &serviceId},
      {"FeeType", &feeType}, {"FeeValue", &feeCode}, {"LinkId", &linkId},
  };
  // The table holds pointers to the arguments, so it is valid only during this call.
  for (const auto& [name, value] : params) {
    // Declared by its GBK byte length, sent as UTF-16; empty stays an empty string.
    command.Parameters().Append(command.CreateParameter(name, adBSTR, adParamInput, static_cast<long>(value->size()),
                                                        Variant::FromString(platform::GbkToUtf16(*value))));
  }
}

// Zeroes the connection string and its password before the string is freed.
CProbeDatabase::~CProbeDatabase() { Wipe(m_strConnection); }

void CProbeDatabase::SetConnectionString(std::string connectionString) {
  // The old string is zeroed before the move replaces it; otherwise its password bytes would be
  // released as they are.
  Wipe(m_strConnection);
  m_strConnection = std::move(connectionString);
}

bool CProbeDatabase::OpenConnection(ConnectionPtr& connection) {
  try {
    if (connection && connection->State() == adStateOpen) connection->Close();
    connection.reset();
    // A fresh Connection object is created on every open, so a failed earlier object is never
    // reused.
    connection = std::make_shared<platform::ado::Connection>();
    // User and password are passed empty because they are already in the connection string.
    connection->Open(m_strConnection, "", "", adConnectUnspecified);
    connection->SetCursorLocation(adUseClient);
    return true;
  } catch (const ComError& e) {
    ReportProviderErrors(m_pOwner, connection);
    ReportComError(m_pOwner, e);
    return false;
  } catch (...) {
    return false;
  }
}

bool CProbeDatabase::TestConnection() {
  m_bConnected = OpenConnection(m_pConnection);
  return m_bConnected;
}

bool CProbeDatabase::CallAddSubmit(const std::string& mobile, const std::string& spNumber, const std::string& message,
                                   const std::string& serviceId, const std::string& feeType,
                                   const std::string& feeCode, const std::string& linkId) {
  bool ok = false;
  try {
    auto command = std::make_unique<Command>();
    try {
      // The connection is reopened only when it is missing or not open; otherwise m_bConnected
      // keeps the outcome of the last open.
      if (!m_pConnection || m_pConnection->State() != adStateOpen) m_bConnected = OpenConnection(m_pConnection);
      if (m_bConnected) {
        // The name is converted on every call, so SetProcedureName takes effect from the next
        // call.
        command->SetCommandText(platform::GbkToUtf8(m_strProcName));
        command->SetCommandType(adCmdStoredProc);
        command->SetActiveConnection(m_pConnection);
        AppendAddSubmitParameters(*command, mobile, spNumber, message, serviceId, feeType, feeCode, linkId);
        command->Execute(nullptr, nullptr, adCmdStoredProc);
        ok = true;
      }
    } catch (const ComError& e) {
      ReportProviderErrors(m_pOwner, m_pConnection);
      ReportComError(m_pOwner, e);
    }
  } catch (...) {
    ok = false;
  }
  // The send-failed box always follows any reports already shown.
  if (!ok) Box(m_pOwner, kTextSendFailed, platform::gui::MB_ICONWARNING);
  return ok;
}

CProbeDatabase::SendOutcome CProbeDatabase::SendRepeated(uint32_t count, const ProbeMessage& m) {
  SendOutcome out;
  // With count 0, no call is made and the result is Calls 0, Failed false. With count 3 and a
  // failure on the second call, the result is Calls 2, Failed true.
  for (uint32_t i = 0; i < count; ++i) {
    ++out.Calls;
    if (!CallAddSubmit(m.Mobile, m.SPNumber, m.Message, m.ServiceID, m.FeeType, m.FeeCode, m.LinkID)) {
      out.Failed = true;
      break;
    }
  }
  return out;
}

void CProbeDatabase::CloseIfOpen() {
  try {
    // Close errors are swallowed, and m_bConnected is left as it was.
    if (m_pConnection && m_pConnection->State() == adStateOpen) m_pConnection->Close();
  } catch (const ComError&) {
    // The handle is given back all the same.
  }
}

}  // namespace sendprobe
