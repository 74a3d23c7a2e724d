#include "relay/web/Images.h"

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>

#include <cstdint>
#include <sstream>
#include <vector>

namespace relay {
namespace {

void PutBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void PngChunk(std::string& out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
  crc.update(typed.data(), static_cast<unsigned>(typed.size()));
  PutBe32(out, crc.checksum());
}

// An 8-bit RGB image: a band that runs from deep to light blue, with a thin
// light rule near its foot.
std::string DrawBanner(int width, int height) {
  std::string rows;
  rows.reserve(static_cast<size_t>(height) * (1 + 3 * width));
  for (int y = 0; y < height; ++y) {
    rows += '\0';  // filter: none
    for (int x = 0; x < width; ++x) {
      const int t = x * 255 / (width - 1);
      unsigned char r = static_cast<unsigned char>(16 + t / 6), g = static_cast<unsigned char>(48 + t / 3),
                    b = static_cast<unsigned char>(112 + t / 2);
      if (y == height - 8 || y == height - 7) r = g = b = 230;
      rows += static_cast<char>(r);
      rows += static_cast<char>(g);
      rows += static_cast<char>(b);
    }
  }
  return rows;
}

std::string MakePng(int width, int height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(width));
  PutBe32(ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter choice, no interlace
  PngChunk(png, "IHDR", ihdr);
  std::ostringstream z;
  {
    Poco::DeflatingOutputStream deflate(z, Poco::DeflatingStreamBuf::STREAM_ZLIB, 9);
    const std::string rows = DrawBanner(width, height);
    deflate.write(rows.data(), static_cast<std::streamsize>(rows.size()));
    deflate.close();
  }
  PngChunk(png, "IDAT", z.str());
  PngChunk(png, "IEND", "");
  return png;
}

// A question mark on a round blue mark; '.' is transparent, 'o' the mark,
// '#' the sign.
constexpr const char* kHelpMark[16] = {
    ".....oooooo.....", "...oooooooooo...", "..oooo####oooo..", ".oooo##oo##oooo.",
    ".ooooooooo##ooo.", "oooooooooo##oooo", "ooooooooo##ooooo", "oooooooo##oooooo",
    "ooooooo##ooooooo", "ooooooo##ooooooo", ".oooooooooooooo.", ".oooooo##oooooo.",
    "..ooooo##ooooo..", "...oooooooooo...", ".....oooooo.....", "................",
};

// LZW codes of a two-bit image, written LSB first. A clear code before
// every pair of pixels keeps the code width at three bits: the file stays
// small and needs no real compressor.
std::string LzwTwoBit(const std::vector<unsigned char>& pixels) {
  constexpr unsigned kClear = 4, kEnd = 5, kWidth = 3;
  std::string out;
  uint32_t acc = 0;
  unsigned bits = 0;
  auto put = [&](unsigned code) {
    acc |= code << bits;
    bits += kWidth;
    while (bits >= 8) {
      out += static_cast<char>(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  for (size_t i = 0; i < pixels.size(); ++i) {
    if (i % 2 == 0) put(kClear);
    put(pixels[i]);
  }
  put(kEnd);
  if (bits > 0) out += static_cast<char>(acc & 0xff);
  return out;
}

std::string MakeGif() {
  const int size = 16;
  std::string gif = "GIF89a";
  gif += std::string("\x10\x00\x10\x00", 4);  // 16 x 16
  gif += std::string("\xf1\x00\x00", 3);      // a colour table of four entries
  gif += std::string("\xff\xff\xff" "\x1f\x5f\xb0" "\xff\xff\xff" "\x00\x00\x00", 12);
  gif += std::string("\x21\xf9\x04\x01\x00\x00\x00\x00", 8);  // colour 0 is transparent
  gif += std::string("\x2c\x00\x00\x00\x00\x10\x00\x10\x00\x00", 10);
  std::vector<unsigned char> pixels;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) pixels.push_back(kHelpMark[y][x] == '.' ? 0 : kHelpMark[y][x] == 'o' ? 1 : 2);
  gif += '\x02';  // minimum code size
  const std::string data = LzwTwoBit(pixels);
  for (size_t at = 0; at < data.size(); at += 255) {
    const std::string block = data.substr(at, 255);
    gif += static_cast<char>(block.size());
    gif += block;
  }
  gif += '\0';
  gif += ';';
  return gif;
}

}  // namespace

const std::string& CompanyPng() {
  static const std::string png = MakePng(468, 60);
  return png;
}

const std::string& HelpGif() {
  static const std::string gif = MakeGif();
  return gif;
}

}  // namespace relay
