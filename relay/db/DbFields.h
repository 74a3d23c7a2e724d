// Readers of one column of a record set's current row, by column name.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/ado/Recordset.h"

namespace relay {

// The message content field: 8192 bytes of text and a terminator.
inline constexpr size_t kMsgContentBytes = 8192;
// UCS-2 units that fit it with a two-byte terminator.
inline constexpr size_t kMsgContentUnits = 4095;

// Empty or NULL: false. A boolean: true for VARIANT_TRUE. 1 when read; 0 for
// another type (value untouched) or an error (a missing column: LogComError).
int GetFieldBool(const platform::ado::Recordset& rs, const char* name, bool* value);

// Empty or NULL: 0; 16-bit integers and booleans sign-extended; a byte
// 0..255; other numbers their low 32 bits; a text holding a whole number its
// value (another text: 0 returned, value untouched). 1 when read; errors as
// GetFieldBool.
int GetFieldValue(const platform::ado::Recordset& rs, const char* name, int32_t* value);

// A text column as the MT poll sends it: without any GBK lead byte its GBK
// bytes with format 0, else UCS-2 big-endian (two bytes per UTF-16 unit)
// with format 8. content holds kMsgContentBytes + 1 bytes; a longer text is
// cut (at a character boundary) to kMsgContentBytes bytes or
// kMsgContentUnits units, and the text is followed by zero bytes. Empty or
// NULL: nothing written, 1. Another type or a COM error: 0.
int GetFieldMessage(const platform::ado::Recordset& rs, const char* name, uint8_t* content, uint32_t* length,
                    uint8_t* fmt);

}  // namespace relay
