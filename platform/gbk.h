// GBK ("the ANSI code page") text: conversions to and from UTF-16 and UTF-8 and
// the lead-byte test. Fixed to GBK for the protocol and database paths,
// whatever the machine's locale is.
#pragma once
#include <string>
#include <string_view>

namespace platform {

// Windows' default character for the Chinese code page: what a character
// that GBK cannot hold becomes.
inline constexpr char kGbkDefaultChar = '?';

// True for a byte that starts a GBK double-byte character (0x81 ... 0xFE).
inline bool IsDBCSLeadByte(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// True when the text has any GBK lead byte (needs UCS-2 on the wire).
bool HasLeadByte(std::string_view gbk);

// GBK -> UTF-16. A malformed byte sequence becomes U+003F per bad byte.
std::u16string GbkToUtf16(std::string_view gbk);
// UTF-16 -> GBK. Characters GBK cannot hold become kGbkDefaultChar.
std::string Utf16ToGbk(std::u16string_view text);

std::string GbkToUtf8(std::string_view gbk);
std::string Utf8ToGbk(std::string_view utf8);

std::u16string Utf8ToUtf16(std::string_view utf8);

// Texts from outside that must be kept whatever they hold: each byte that
// starts no valid GBK sequence, and each unpaired surrogate, becomes U+FFFD.
std::u16string GbkToUtf16Replacing(std::string_view gbk);
std::u16string Utf8ToUtf16Replacing(std::string_view utf8);
std::u16string ValidUtf16(std::u16string_view text);

// Strict forms: false (out untouched) on any invalid or truncated sequence.
bool TryGbkToUtf16(std::string_view gbk, std::u16string& out);
bool TryUtf8ToUtf16(std::string_view utf8, std::u16string& out);
std::string Utf16ToUtf8(std::u16string_view text);

// Settings files hold UTF-8. A value read from one that is not UTF-8 (a file
// carried over from a Windows machine) is taken as GBK already.
std::string FileTextToGbk(std::string_view fileText);
std::string GbkToFileText(std::string_view gbk);

// UCS-2 big-endian bytes (as CMPP carries Msg_Fmt 8) <-> UTF-16.
std::u16string Ucs2BeToUtf16(std::string_view bytes);
std::string Utf16ToUcs2Be(std::u16string_view text);

}  // namespace platform
