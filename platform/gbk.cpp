/*
 * Converts text between GBK, UTF-8, UTF-16 and big-endian UCS-2. Each iconv-based conversion gets
 * this thread's descriptor for its direction from Cached and runs it through Converter::Run. Run
 * resets the descriptor, converts into a scratch buffer and calls the caller's callback on bad
 * input. UTF-16 results come back as little-endian bytes that FromBytes16 packs into char16_t
 * units. Lenient forms append a replacement and skip a fixed number of bytes; strict forms give up
 * on the first bad sequence. The UCS-2 and surrogate helpers work on code units by hand.
 */
#include "platform/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

// One iconv conversion descriptor. iconv_t is not thread-safe and opening one
// is dear, so each thread keeps its own per direction (Cached below).
class Converter {
 public:
  // Throwing here means no failed descriptor is ever stored; Cached leaves its slot empty and
  // opens the descriptor again on the next call.
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
    if (cd_ == reinterpret_cast<iconv_t>(-1))
      throw std::runtime_error(std::string("iconv_open failed: ") + from + " -> " + to);
  }
  ~Converter() { iconv_close(cd_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts in; on an input sequence the target cannot take, calls onBad with
  // the output so far and skips `skip` input bytes.
  template <typename OnBad>
  std::string Run(const char* in, size_t inLen, size_t skip, OnBad onBad) {
    // Resets the descriptor's state so each call starts fresh, wherever an earlier call on this
    // reused descriptor stopped.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    std::string out;
    std::vector<char> buf(inLen * 4 + 16);
    char* src = const_cast<char*>(in);
    size_t left = inLen;
    while (left > 0) {
      char* dst = buf.data();
      size_t room = buf.size();
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      // iconv advances dst over the part it converted even when it stops with an error, so that
      // part is kept before the error is handled.
      out.append(buf.data(), dst - buf.data());
      if (r == static_cast<size_t>(-1)) {
        // The buffer is full and the input is still sound; the converted part has already been
        // appended, so the loop just refills the buffer.
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (truncated sequence at the end).
        onBad(out);
        // Clamped so skip never passes the end. Callers reading GBK or UTF-8 skip 1 byte, callers
        // reading UTF-16 skip 2 bytes (one unit), and strict callers skip all of the input.
        size_t n = skip < left ? skip : left;
        src += n;
        left -= n;
      }
    }
    return out;
  }

 private:
  iconv_t cd_;
};

enum Direction { kGbkToUtf16, kUtf16ToGbk, kUtf8ToUtf16, kUtf16ToUtf8, kDirections };

// Each thread opens a descriptor for a direction on first use, and it lives as long as the thread,
// so a descriptor is never shared between threads.
Converter& Cached(Direction d) {
  static const char* const kNames[kDirections][2] = {
      {"UTF-16LE", "GBK"}, {"GBK", "UTF-16LE"}, {"UTF-16LE", "UTF-8"}, {"UTF-8", "UTF-16LE"}};
  thread_local std::unique_ptr<Converter> converters[kDirections];
  if (!converters[d]) converters[d] = std::make_unique<Converter>(kNames[d][0], kNames[d][1]);
  return *converters[d];
}

std::u16string FromBytes16(const std::string& bytes) {
  // An odd trailing byte is dropped because size / 2 rounds down.
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace

bool HasLeadByte(std::string_view gbk) {
  for (unsigned char c : gbk)
    if (IsDBCSLeadByte(c)) return true;
  return false;
}

std::u16string GbkToUtf16(std::string_view gbk) {
  Converter& c = Cached(kGbkToUtf16);
  // "?\0" is '?' in UTF-16LE, written once per skipped bad byte.
  std::string out = c.Run(gbk.data(), gbk.size(), 1, [](std::string& o) { o.append("?\0", 2); });
  return FromBytes16(out);
}

std::u16string GbkToUtf16Replacing(std::string_view gbk) {
  Converter& c = Cached(kGbkToUtf16);
  std::string out = c.Run(gbk.data(), gbk.size(), 1, [](std::string& o) { o.append("\xFD\xFF", 2); });
  return FromBytes16(out);
}

std::u16string Utf8ToUtf16Replacing(std::string_view utf8) { return Utf8ToUtf16(utf8); }

// A high surrogate followed by a low one is kept as a pair, and both are stepped over; any other
// surrogate becomes U+FFFD. For example, D800 'a' gives FFFD 'a'.
std::u16string ValidUtf16(std::u16string_view text) {
  std::u16string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const char16_t u = out[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < out.size() && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF)
      ++i;  // a pair
    else if (u >= 0xD800 && u <= 0xDFFF)
      out[i] = 0xFFFD;
  }
  return out;
}

std::string Utf16ToGbk(std::u16string_view text) {
  Converter& c = Cached(kUtf16ToGbk);
  return c.Run(reinterpret_cast<const char*>(text.data()), text.size() * 2, 2,
               [](std::string& o) { o.push_back(kGbkDefaultChar); });
}

// Both go through UTF-16, so bad input gets the lenient replacements of each step.
std::string GbkToUtf8(std::string_view gbk) { return Utf16ToUtf8(GbkToUtf16(gbk)); }
std::string Utf8ToGbk(std::string_view utf8) { return Utf16ToGbk(Utf8ToUtf16(utf8)); }

std::u16string Utf8ToUtf16(std::string_view utf8) {
  Converter& c = Cached(kUtf8ToUtf16);
  std::string out = c.Run(utf8.data(), utf8.size(), 1, [](std::string& o) { o.append("\xFD\xFF", 2); });
  return FromBytes16(out);
}

std::string Utf16ToUtf8(std::u16string_view text) {
  Converter& c = Cached(kUtf16ToUtf8);
  // EF BF BD is U+FFFD in UTF-8, written once per 2-byte unit that cannot be converted.
  return c.Run(reinterpret_cast<const char*>(text.data()), text.size() * 2, 2,
               [](std::string& o) { o.append("\xEF\xBF\xBD"); });
}

namespace {
bool StrictToUtf16(Direction d, std::string_view in, std::u16string& out) {
  Converter& c = Cached(d);
  bool bad = false;
  // Skipping the whole input means the first bad sequence ends the loop. Empty input never enters
  // the loop and so succeeds with empty out.
  std::string bytes = c.Run(in.data(), in.size(), in.size(), [&](std::string&) { bad = true; });
  if (bad) return false;
  out = FromBytes16(bytes);
  return true;
}
}  // namespace

bool TryGbkToUtf16(std::string_view gbk, std::u16string& out) { return StrictToUtf16(kGbkToUtf16, gbk, out); }
bool TryUtf8ToUtf16(std::string_view utf8, std::u16string& out) { return StrictToUtf16(kUtf8ToUtf16, utf8, out); }

std::string FileTextToGbk(std::string_view fileText) {
  std::u16string w;
  // Text that is not valid UTF-8 is returned byte for byte and taken as GBK.
  if (!TryUtf8ToUtf16(fileText, w)) return std::string(fileText);
  return Utf16ToGbk(w);
}

std::string GbkToFileText(std::string_view gbk) { return GbkToUtf8(gbk); }

std::u16string Ucs2BeToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  // The bound i + 1 < size drops an odd last byte. For example, bytes 00 41 become U+0041.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                        static_cast<unsigned char>(bytes[i + 1])));
  return out;
}

std::string Utf16ToUcs2Be(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    // The high byte comes first, as big-endian needs.
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

}  // namespace platform
