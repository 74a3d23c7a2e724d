// Cutting the text of a settings or text file to a byte count without
// cutting a character: the dialog programs' files hold UTF-8, and files
// carried over from Windows hold GBK.
#pragma once
#include <cstddef>
#include <string_view>

namespace platform {

// Drops an incomplete UTF-8 sequence at the end (bytes cut at a count).
std::string_view TrimPartialUtf8(std::string_view bytes);

// The longest start of `text` of at most `limit` bytes that ends on a
// character boundary of the text: of UTF-8 when the start is UTF-8 (bar a
// cut last character), else of GBK (a lead byte whose trail byte was cut
// off goes).
std::string_view CutAtCharacter(std::string_view text, size_t limit);

}  // namespace platform
