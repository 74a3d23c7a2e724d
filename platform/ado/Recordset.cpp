/*
 * Keeps a whole result set in one flat store and reads it back cell by cell through Recordset,
 * FieldList and Field. RowStore appends each cell's bytes to one string and seals it by recording
 * its end offset and a kind byte, so cells lie in row-major order and any cell is found by index
 * arithmetic. Recordset owns the columns and the store, holds the current row position and keeps
 * one decoded Variant per column with a flag. Field::Value decodes a cell on first read at a
 * position, and MoveFirst and MoveNext clear the flags. Close frees the store, after which every
 * call raises adErrObjectClosed.
 */
#include "platform/ado/Recordset.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/ado/ComError.h"
#include "platform/ado/Error.h"

namespace platform::ado {
namespace {

const char kSource[] = "ADODB.Recordset";

// Folds only ASCII A to Z, so "Name" matches "NAME", but letters outside ASCII must match byte for
// byte.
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

[[noreturn]] void NoCurrentRecord() {
  throw ComError(kAdErrNoCurrentRecord, kSource,
                 "Either BOF or EOF is True, or the current record has been deleted. Requested operation requires "
                 "a current record.");
}

// VT_ARRAY_UI1 does not fit the byte kept per cell.
constexpr uint8_t kBinary = 0xFF;

}  // namespace

// ends_ holds each cell's end offset and the next cell begins where the previous one ends. Offsets
// are 32-bit, so the check runs before the push.
void RowStore::Seal(VarType vt) {
  if (bytes_.size() > std::numeric_limits<uint32_t>::max())
    throw ComError(kE_OUTOFMEMORY, kSource, "The result is too large to hold.");
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  kinds_.push_back(vt == VT_ARRAY_UI1 ? kBinary : static_cast<uint8_t>(vt));
}

// All eight bytes are stored whatever the integer width, and Fill copies them back into int_.
void RowStore::AddInt(VarType vt, int64_t v) {
  bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  Seal(vt);
}

void RowStore::AddDouble(double v) {
  bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  Seal(VT_R8);
}

void RowStore::Add(const Variant& v) {
  switch (v.vt()) {
    case VT_EMPTY:
    case VT_NULL:
      Seal(v.vt());
      break;
    case VT_R8:
      AddDouble(v.dblVal());
      break;
    case VT_BSTR:
      // Stored as raw UTF-16 units, so "ab" takes 4 bytes.
      bytes_.append(reinterpret_cast<const char*>(v.bstrVal().data()), v.bstrVal().size() * sizeof(char16_t));
      Seal(VT_BSTR);
      break;
    case VT_DECIMAL:
    case VT_ARRAY_UI1:
      bytes_.append(v.bytes());
      Seal(v.vt());
      break;
    default:  // the integers and VT_BOOL
      AddInt(v.vt(), v.llVal());
      break;
  }
}

// Strict: an overlong form, a surrogate, a value past U+10FFFF or a cut
// sequence is refused, as the driver's text must be whole UTF-8.
bool RowStore::AddUtf8(std::string_view s) {
  const size_t start = bytes_.size();
  bytes_.resize(start + s.size() * sizeof(char16_t));  // never more units than bytes
  char* out = bytes_.data() + start;
  size_t units = 0;
  auto put = [&](uint32_t u) {
    const char16_t c = static_cast<char16_t>(u);
    std::memcpy(out + units * sizeof c, &c, sizeof c);
    ++units;
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp, least;
    // Lead bytes 0xC0 and 0xC1 could only encode values under 0x80, and leads above 0xF4 exceed
    // U+10FFFF, so they fall to the refusal below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1Fu, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07u, least = 0x10000;
    } else {
      // Truncating to start leaves no partial cell and no seal, so the store is as before the
      // call.
      bytes_.resize(start);
      return false;
    }
    // A sequence cut off by the end of the text fails here before any byte past the end is read.
    bool ok = i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char b = static_cast<unsigned char>(s[i + k]);
      ok = (b & 0xC0) == 0x80;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, and is refused as overlong; ED A0 80 decodes to 0xD800
    // and is refused as a surrogate.
    if (!ok || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      bytes_.resize(start);
      return false;
    }
    // U+1F600 gives 0xF600 after the subtraction, written as 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += len;
  }
  // Shrinks the worst-case allocation to the units actually written.
  bytes_.resize(start + units * sizeof(char16_t));
  Seal(VT_BSTR);
  return true;
}

// With 3 columns, row 1 column 2 is cell 5, spanning ends_[4] up to ends_[5].
void RowStore::Fill(size_t row, size_t column, Variant& into) const {
  const size_t cell = row * columns_ + column;
  const size_t begin = cell ? ends_[cell - 1] : 0;
  const size_t size = ends_[cell] - begin;
  const char* p = bytes_.data() + begin;
  const uint8_t kind = kinds_[cell];
  into.vt_ = kind == kBinary ? VT_ARRAY_UI1 : static_cast<VarType>(kind);
  // Every part of the Variant is reset so nothing from its previous value survives.
  into.int_ = 0;
  into.dbl_ = 0;
  into.str_.clear();
  into.bytes_.clear();
  switch (into.vt_) {
    case VT_EMPTY:
    case VT_NULL:
      break;
    case VT_R8:
      std::memcpy(&into.dbl_, p, sizeof into.dbl_);
      // A double also gets its integer part, truncated toward zero.
      into.int_ = static_cast<int64_t>(into.dbl_);
      break;
    case VT_BSTR:
      into.str_.resize(size / sizeof(char16_t));
      std::memcpy(into.str_.data(), p, into.str_.size() * sizeof(char16_t));
      break;
    case VT_DECIMAL:
      into.SetDecimal(std::string_view(p, size));
      break;
    case VT_ARRAY_UI1:
      into.bytes_.assign(p, size);
      break;
    default:
      std::memcpy(&into.int_, p, sizeof into.int_);
      break;
  }
}

// Swapping with empty containers gives the memory back, which clear would keep.
void RowStore::Release() {
  std::string().swap(bytes_);
  std::vector<uint32_t>().swap(ends_);
  std::vector<uint8_t>().swap(kinds_);
}

const Error& ErrorList::Item(long index) const {
  if (index < 0 || index >= Count())
    throw ComError(kAdErrItemNotFound, "ADODB.Errors",
                   "Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return items_[static_cast<size_t>(index)];
}

// rowCount_ is read from rows_ after the move, which relies on rows_ being initialised first.
Recordset::Recordset(std::vector<Column> columns, RowStore rows)
    : open_(true),
      columns_(std::move(columns)),
      rows_(std::move(rows)),
      rowCount_(rows_.Rows()),
      current_(columns_.size()),
      made_(columns_.size(), 0) {}

Recordset::Recordset(std::vector<Column> columns, const std::vector<std::vector<Variant>>& rows)
    : Recordset(std::move(columns), RowStore()) {
  // Rows shorter than the column list are padded with empty Variants; extra entries are ignored.
  rows_ = RowStore(columns_.size());
  const Variant empty;
  for (const auto& row : rows)
    for (size_t c = 0; c < columns_.size(); ++c) rows_.Add(c < row.size() ? row[c] : empty);
  rowCount_ = rows_.Rows();
}

// Marks every cached value stale so the next Value decodes from the new row.
void Recordset::Forget() { std::fill(made_.begin(), made_.end(), 0); }

void Recordset::CheckOpen(const char*) const {
  if (!open_) throw ComError(kAdErrObjectClosed, kSource, "Operation is not allowed when the object is closed.");
}

long Recordset::State() const { return open_ ? 1 : 0; }

bool Recordset::EndOfFile() const {
  CheckOpen("EOF");
  return pos_ >= rowCount_;
}

bool Recordset::BOF() const {
  CheckOpen("BOF");
  return rowCount_ == 0;
}

long Recordset::RecordCount() const {
  CheckOpen("RecordCount");
  return static_cast<long>(rowCount_);
}

void Recordset::MoveFirst() {
  CheckOpen("MoveFirst");
  pos_ = 0;
  Forget();
}

void Recordset::MoveNext() {
  CheckOpen("MoveNext");
  // With 2 rows pos_ goes 0, 1, 2 (EOF), and a third call raises.
  if (pos_ >= rowCount_) NoCurrentRecord();
  ++pos_;
  Forget();
}

FieldList Recordset::Fields() const {
  CheckOpen("Fields");
  return FieldList(this);
}

// A second Close raises, as CheckOpen runs first.
void Recordset::Close() {
  CheckOpen("Close");
  open_ = false;
  rows_.Release();
  columns_.clear();
  current_.clear();
  made_.clear();
  rowCount_ = 0;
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

// A linear search, and the first name that matches wins when names repeat.
Field FieldList::Item(std::string_view name) const {
  rs_->CheckOpen("Fields");
  for (size_t i = 0; i < rs_->columns_.size(); ++i)
    if (SameName(rs_->columns_[i].name, name)) return Field(rs_, i);
  NotFound(name);
}

// On a closed recordset columns_ is empty, so at() throws std::out_of_range here, not ComError.
const std::string& Field::Name() const { return rs_->columns_.at(index_).name; }

int Field::Type() const { return rs_->columns_.at(index_).sqlType; }

// The returned reference points into current_ and is overwritten by the first read after a move;
// Close clears current_.
const Variant& Field::Value() const {
  rs_->CheckOpen("Value");
  if (rs_->pos_ >= rs_->rowCount_) NoCurrentRecord();
  Variant& v = rs_->current_[index_];
  if (!rs_->made_[index_]) {
    rs_->rows_.Fill(rs_->pos_, index_, v);
    rs_->made_[index_] = 1;
  }
  return v;
}

}  // namespace platform::ado
