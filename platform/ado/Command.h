// A command on a connection: SQL text, or a stored procedure called as
// {call name(?,...)} with its input parameters bound by position.
// Parameters are adBSTR (text, with the declared size the caller gives; it
// travels as UTF-8 or UTF-16 as the connection chose) or adInteger (32-bit,
// SQL_C_SLONG).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/ado/Constants.h"
#include "platform/ado/Recordset.h"
#include "platform/ado/Variant.h"

namespace platform::ado {

class Connection;

class Parameter {
 public:
  Parameter(std::string name, long type, long direction, long size, Variant value)
      : name_(std::move(name)), type_(type), direction_(direction), size_(size), value_(std::move(value)) {}

  const std::string& Name() const { return name_; }
  long Type() const { return type_; }
  long Direction() const { return direction_; }
  long Size() const { return size_; }
  const Variant& Value() const { return value_; }
  void SetValue(Variant v) { value_ = std::move(v); }
  void SetSize(long size) { size_ = size; }

 private:
  std::string name_;
  long type_;
  long direction_;
  long size_;
  Variant value_;
};

using ParameterPtr = std::shared_ptr<Parameter>;

class ParameterList {
 public:
  void Append(ParameterPtr p);
  long Count() const { return static_cast<long>(items_.size()); }
  Parameter& Item(long index) const;
  const std::vector<ParameterPtr>& Items() const { return items_; }

 private:
  std::vector<ParameterPtr> items_;
};

class Command {
 public:
  void SetCommandText(std::string text) { text_ = std::move(text); }
  const std::string& CommandText() const { return text_; }
  void SetCommandType(long type) { type_ = type; }
  long CommandType() const { return type_; }
  void SetActiveConnection(std::shared_ptr<Connection> c) { connection_ = std::move(c); }
  const std::shared_ptr<Connection>& ActiveConnection() const { return connection_; }

  // Only adBSTR and adInteger input parameters are supported; anything else
  // raises ComError (adErrInvalidArgument).
  ParameterPtr CreateParameter(std::string name, long type, long direction, long size, Variant value = {});
  ParameterList& Parameters() { return params_; }

  // Runs the command. A stored procedure (CommandType or options
  // adCmdStoredProc) returns its first result set, if any, else a closed
  // record set; a text command returns its first result set, closed when it
  // had none. parameters must be null (the appended parameters are used).
  std::unique_ptr<Recordset> Execute(long* recordsAffected = nullptr, const Variant* parameters = nullptr,
                                     long options = adCmdUnspecified);

 private:
  std::string text_;
  long type_ = adCmdUnknown;
  std::shared_ptr<Connection> connection_;
  ParameterList params_;
};

}  // namespace platform::ado
