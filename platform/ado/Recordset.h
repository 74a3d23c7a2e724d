// The rows a command returned, read whole when the command ran (the client
// cursor the callers ask for), with a current-row position and its fields
// found by name without regard to case. The rows are kept as their bytes in
// one buffer (RowStore); a value is made when it is read.
#pragma once
#include <cstdint>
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
  // or the record set is closed. The reference holds until the position
  // moves or the record set closes.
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

// The cells of a result, row after row, in one buffer: an integer or a
// boolean as 8 bytes, a double as its 8 bytes, a text as its UTF-16 units, a
// decimal as its text, binary data as it is; per cell, where its bytes end
// and the kind of value. Memory is about the bytes of the rows, not one heap
// object per cell.
class RowStore {
 public:
  explicit RowStore(size_t columns = 0) : columns_(columns) {}

  size_t Columns() const { return columns_; }
  size_t Rows() const { return columns_ ? kinds_.size() / columns_ : 0; }

  // Each Add appends the next cell; a row is complete after Columns() of them.
  void Add(const Variant& v);
  void AddNull() { Seal(VT_NULL); }
  void AddInt(VarType vt, int64_t v);
  void AddDouble(double v);
  // A text given as UTF-8, kept as UTF-16; false (nothing added) when the
  // bytes are not valid UTF-8.
  bool AddUtf8(std::string_view utf8);
  // For a value read in pieces straight into the buffer: append its bytes
  // to Pending(), then Seal with its kind.
  std::string& Pending() { return bytes_; }
  void Seal(VarType vt);

  // Overwrites `into` with the cell's value, reusing its buffers.
  void Fill(size_t row, size_t column, Variant& into) const;
  // Empties the store and gives its memory back.
  void Release();

 private:
  size_t columns_;
  std::string bytes_;
  std::vector<uint32_t> ends_;   // per cell: the end of its bytes
  std::vector<uint8_t> kinds_;   // per cell: its VarType, VT_ARRAY_UI1 as kBinary
};

// Used by one thread at a time: the values of the current row are made on
// first read and kept in it (current_) until the position moves.
class Recordset {
 public:
  struct Column {
    std::string name;
    int sqlType;
  };

  Recordset() = default;  // closed
  Recordset(std::vector<Column> columns, RowStore rows);
  // Rows given as values; a row shorter than the columns is filled with empty values.
  Recordset(std::vector<Column> columns, const std::vector<std::vector<Variant>>& rows);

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
  RowStore rows_;
  size_t rowCount_ = 0;
  size_t pos_ = 0;  // rowCount_ = EOF
  mutable std::vector<Variant> current_;
  mutable std::vector<uint8_t> made_;
  void Forget();  // the position moved
};

}  // namespace platform::ado
