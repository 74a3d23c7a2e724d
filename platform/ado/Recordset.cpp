#include "platform/ado/Recordset.h"

#include "platform/ado/ComError.h"
#include "platform/ado/Error.h"

namespace platform::ado {
namespace {

const char kSource[] = "ADODB.Recordset";

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

[[noreturn]] void NotFound(std::string_view name) {
  throw ComError(kAdErrItemNotFound, kSource,
                 "Item cannot be found in the collection corresponding to the requested name or ordinal: " +
                     std::string(name));
}

}  // namespace

const Error& ErrorList::Item(long index) const {
  if (index < 0 || index >= Count())
    throw ComError(kAdErrItemNotFound, "ADODB.Errors",
                   "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return items_[static_cast<size_t>(index)];
}

Recordset::Recordset(std::vector<Column> columns, std::vector<std::vector<Variant>> rows)
    : open_(true), columns_(std::move(columns)), rows_(std::move(rows)) {}

void Recordset::CheckOpen(const char*) const {
  if (!open_) throw ComError(kAdErrObjectClosed, kSource, "Operation is not allowed when the object is closed.");
}

long Recordset::State() const { return open_ ? 1 : 0; }

bool Recordset::EndOfFile() const {
  CheckOpen("EOF");
  return pos_ >= rows_.size();
}

bool Recordset::BOF() const {
  CheckOpen("BOF");
  return rows_.empty();
}

long Recordset::RecordCount() const {
  CheckOpen("RecordCount");
  return static_cast<long>(rows_.size());
}

void Recordset::MoveFirst() {
  CheckOpen("MoveFirst");
  pos_ = 0;
}

void Recordset::MoveNext() {
  CheckOpen("MoveNext");
  if (pos_ >= rows_.size())
    throw ComError(kAdErrNoCurrentRecord, kSource,
                   "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires "
                   "a current record.");
  ++pos_;
}

FieldList Recordset::Fields() const {
  CheckOpen("Fields");
  return FieldList(this);
}

void Recordset::Close() {
  CheckOpen("Close");
  open_ = false;
  rows_.clear();
  columns_.clear();
  pos_ = 0;
}

long FieldList::Count() const {
  rs_->CheckOpen("Fields");
  return static_cast<long>(rs_->columns_.size());
}

Field FieldList::Item(long index) const {
  rs_->CheckOpen("Fields");
  if (index < 0 || static_cast<size_t>(index) >= rs_->columns_.size()) NotFound(std::to_string(index));
  return Field(rs_, static_cast<size_t>(index));
}

Field FieldList::Item(std::string_view name) const {
  rs_->CheckOpen("Fields");
  for (size_t i = 0; i < rs_->columns_.size(); ++i)
    if (SameName(rs_->columns_[i].name, name)) return Field(rs_, i);
  NotFound(name);
}

const std::string& Field::Name() const { return rs_->columns_.at(index_).name; }

int Field::Type() const { return rs_->columns_.at(index_).sqlType; }

const Variant& Field::Value() const {
  rs_->CheckOpen("Value");
  if (rs_->pos_ >= rs_->rows_.size())
    throw ComError(kAdErrNoCurrentRecord, kSource,
                   "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires "
                   "a current record.");
  return rs_->rows_[rs_->pos_][index_];
}

}  // namespace platform::ado
