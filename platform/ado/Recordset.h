// The rows a command returned, read whole when the command ran (the client
// cursor the callers ask for), with a current-row position and its fields
// found by name without regard to case.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/ado/Variant.h"

namespace platform::ado {

class Recordset;

class Field {
 public:
  const std::string& Name() const;
  // The column's ODBC SQL type.
  int Type() const;
  // The current row's value; raises ComError when there is no current row
  // or the record set is closed.
  const Variant& Value() const;

 private:
  friend class FieldList;
  Field(const Recordset* rs, size_t index) : rs_(rs), index_(index) {}
  const Recordset* rs_;
  size_t index_;
};

class FieldList {
 public:
  long Count() const;
  Field Item(long index) const;
  // By column name, ASCII letters compared without regard to case; a name
  // not in the result raises ComError (adErrItemNotFound).
  Field Item(std::string_view name) const;

 private:
  friend class Recordset;
  explicit FieldList(const Recordset* rs) : rs_(rs) {}
  const Recordset* rs_;
};

class Recordset {
 public:
  struct Column {
    std::string name;
    int sqlType;
  };

  Recordset() = default;  // closed
  Recordset(std::vector<Column> columns, std::vector<std::vector<Variant>> rows);

  long State() const;
  // True when there are no rows or the position is past the last one.
  bool EndOfFile() const;
  bool BOF() const;
  long RecordCount() const;
  void MoveFirst();
  void MoveNext();
  FieldList Fields() const;
  void Close();

 private:
  friend class Field;
  friend class FieldList;
  void CheckOpen(const char* what) const;

  bool open_ = false;
  std::vector<Column> columns_;
  std::vector<std::vector<Variant>> rows_;
  size_t pos_ = 0;  // rows_.size() = EOF
};

}  // namespace platform::ado
