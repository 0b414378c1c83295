/*
 * Decodes GBK/gb18030 bytes to UTF-8 one byte at a time. Two lookup tables are filled once, on
 * first use, by asking iconv to convert the byte sequence of every pointer from GB18030 to
 * UTF-32LE, then a few entries are patched. `decode_gbk` holds up to three pending bytes of a
 * sequence and a small replay buffer for bytes pushed back after an invalid sequence, so they are
 * read again as fresh input. Four-byte codes go through `ranges_code_point`, and any pointer left
 * without a mapping becomes U+FFFD.
 */
#include "parsers/gbk.h"

#include <iconv.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "records/text.h"

namespace quorvane::parsers {

namespace {

// Above U+10FFFF, so it can never be a real code point; it marks a pointer with no mapping.
constexpr char32_t kNone = 0xFFFFFFFF;
constexpr char32_t kReplacement = 0xFFFD;
// 126 lead bytes (0x81 to 0xFE) times 190 trail positions (0x40 to 0x7E is 63, 0x80 to 0xFE is
// 127).
constexpr std::uint32_t kTwoBytePointers = 126 * 190;
constexpr std::uint32_t kFourByteBmpPointers = 39420;  // pointers 0..39419

struct Tables {
  std::vector<char32_t> two_byte;   // by pointer (lead - 0x81) * 190 + (trail - offset)
  std::vector<char32_t> four_byte;  // by pointer of the BMP four-byte codes
};

// One code point from a complete sequence, or kNone.
char32_t convert_one(iconv_t cd, const unsigned char* seq, std::size_t length) {
  // Resets the converter's state so nothing left from the previous sequence affects this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(seq));
  std::size_t in_left = length;
  std::uint32_t out[2] = {0, 0};
  char* out_ptr = reinterpret_cast<char*>(out);
  std::size_t out_left = sizeof out;
  if (iconv(cd, &in, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) return kNone;
  // Refused unless all input was consumed and exactly one 4-byte code point was written.
  if (in_left != 0 || out_left != sizeof out - sizeof out[0]) return kNone;
  const char32_t cp = out[0];
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kNone;
  return cp;
}

Tables build_tables() {
  Tables t;
  t.two_byte.assign(kTwoBytePointers, kNone);
  t.four_byte.assign(kFourByteBmpPointers, kNone);
  iconv_t cd = iconv_open("UTF-32LE", "GB18030");
  // The tables stay all kNone, and the overrides below are not applied either.
  if (cd == reinterpret_cast<iconv_t>(-1)) return t;  // no converter: multi-byte codes give U+FFFD
  for (std::uint32_t pointer = 0; pointer < kTwoBytePointers; ++pointer) {
    // Trail positions 0 to 62 give 0x40 to 0x7E and 63 to 189 give 0x80 to 0xFE, skipping 0x7F;
    // pointer 253 (190 + 63) is lead 0x82, trail 0x80.
    const std::uint32_t trail = pointer % 190;
    const unsigned char seq[2] = {static_cast<unsigned char>(0x81 + pointer / 190),
                                  static_cast<unsigned char>(trail + (trail < 0x3F ? 0x40 : 0x41))};
    t.two_byte[pointer] = convert_one(cd, seq, 2);
  }
  for (std::uint32_t pointer = 0; pointer < kFourByteBmpPointers; ++pointer) {
    // The inverse of the pointer formula in `decode_gbk`: pointer 12601 gives 82 30 81 31.
    const unsigned char seq[4] = {static_cast<unsigned char>(0x81 + pointer / 12600),
                                  static_cast<unsigned char>(0x30 + pointer / 1260 % 10),
                                  static_cast<unsigned char>(0x81 + pointer / 10 % 126),
                                  static_cast<unsigned char>(0x30 + pointer % 10)};
    t.four_byte[pointer] = convert_one(cd, seq, 4);
    // glibc's GB18030-2022 table leaves 18 of these codes unmapped (82359037-82359134,
    // 84318236-84318335); the WHATWG ranges map every one, linearly, within its range.
    if (t.four_byte[pointer] == kNone && pointer > 0 && t.four_byte[pointer - 1] != kNone) {
      // Each filled entry becomes the next one's predecessor, so a run of unmapped pointers keeps
      // counting up by one.
      t.four_byte[pointer] = t.four_byte[pointer - 1] + 1;
    }
  }
  iconv_close(cd);
  // Where the WHATWG index differs from glibc: 0xA3A0 is the ideographic space for deployed
  // content, and six codes stay in the private use area instead of glibc's supplementary ones.
  static constexpr std::pair<std::uint32_t, char32_t> kIndexOverrides[] = {
      {6555, 0x3000},  {23767, 0xE816}, {23768, 0xE817}, {23769, 0xE818},
      {23794, 0xE831}, {23804, 0xE83B}, {23830, 0xE855},
  };
  // Applied after the iconv pass, so these values replace whatever the converter gave.
  for (const auto& [pointer, cp] : kIndexOverrides) t.two_byte[pointer] = cp;
  return t;
}

const Tables& tables() {
  // Built on first call only; a function-local static is initialised once even when threads race.
  static const Tables t = build_tables();
  return t;
}

// The WHATWG "index gb18030 ranges code point".
char32_t ranges_code_point(const Tables& t, std::uint32_t pointer) {
  // Pointers past the BMP table but below 189000, or above 1237575, have no code point.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return kNone;
  if (pointer == 7457) return 0xE7C7;
  // Pointer 189000 gives U+10000 and pointer 1237575 gives U+10FFFF, the last code point.
  if (pointer >= 189000) return 0x10000 + (pointer - 189000);
  return t.four_byte[pointer];
}

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

}  // namespace

std::string decode_gbk(std::string_view bytes) {
  const Tables& t = tables();
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // Zero means "no byte pending"; no byte accepted into these slots is ever zero.
  unsigned char first = 0, second = 0, third = 0;
  std::size_t i = 0;
  // Bytes "prepended to the stream" are replayed from here before reading on.
  unsigned char replay[6];
  std::size_t replay_count = 0;
  std::size_t replay_pos = 0;
  for (;;) {
    unsigned char byte;
    if (replay_pos < replay_count) {
      byte = replay[replay_pos++];
    } else if (i < bytes.size()) {
      byte = static_cast<unsigned char>(bytes[i++]);
    } else {
      // Input that ends in the middle of a sequence yields a single U+FFFD.
      if (first != 0 || second != 0 || third != 0) append_utf8(out, kReplacement);
      break;
    }
    // Puts bytes back to be read before any remaining replay bytes and then the input.
    auto prepend = [&](std::initializer_list<unsigned char> list) {
      // Unread replay bytes stay after the ones put back.
      unsigned char rest[6];
      std::size_t rest_count = 0;
      while (replay_pos < replay_count) rest[rest_count++] = replay[replay_pos++];
      replay_count = 0;
      replay_pos = 0;
      for (unsigned char b : list) replay[replay_count++] = b;
      for (std::size_t k = 0; k < rest_count; ++k) replay[replay_count++] = rest[k];
    };

    if (third != 0) {
      if (!in(byte, 0x30, 0x39)) {
        // Only the lead byte is consumed as U+FFFD; the other three are read again and may start
        // or be characters of their own.
        prepend({second, third, byte});
        first = second = third = 0;
        append_utf8(out, kReplacement);
        continue;
      }
      // For 84 31 A4 39 the pointer is 3 * 12600 + 1 * 1260 + 35 * 10 + 9 = 39419, the last BMP
      // pointer.
      const std::uint32_t pointer = (first - 0x81u) * (10 * 126 * 10) + (second - 0x30u) * (10 * 126) +
                                    (third - 0x81u) * 10 + (byte - 0x30u);
      first = second = third = 0;
      const char32_t cp = ranges_code_point(t, pointer);
      append_utf8(out, cp == kNone ? kReplacement : cp);
      continue;
    }
    if (second != 0) {
      // A third byte must be in 0x81 to 0xFE; otherwise the digit and this byte are read again.
      if (in(byte, 0x81, 0xFE)) {
        third = byte;
        continue;
      }
      prepend({second, byte});
      first = second = 0;
      append_utf8(out, kReplacement);
      continue;
    }
    if (first != 0) {
      // A digit after the lead byte starts a four-byte sequence instead of a two-byte one.
      if (in(byte, 0x30, 0x39)) {
        second = byte;
        continue;
      }
      const unsigned char lead = first;
      first = 0;
      char32_t cp = kNone;
      if (in(byte, 0x40, 0x7E) || in(byte, 0x80, 0xFE)) {
        // The offset skips 0x7F, which is no trail byte: lead 0x81 with trail 0x80 gives pointer
        // 63.
        const std::uint32_t offset = byte < 0x7F ? 0x40 : 0x41;
        cp = t.two_byte[(lead - 0x81u) * 190 + (byte - offset)];
      }
      if (cp != kNone) {
        append_utf8(out, cp);
        continue;
      }
      // An ASCII trail byte is not swallowed but read again as its own character; an invalid
      // non-ASCII trail is consumed along with the lead.
      if (byte < 0x80) prepend({byte});
      append_utf8(out, kReplacement);
      continue;
    }
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte));
    } else if (byte == 0x80) {
      append_utf8(out, 0x20AC);
    } else if (byte == 0xFF) {
      append_utf8(out, kReplacement);
    } else {
      first = byte;
    }
  }
  return out;
}

}  // namespace quorvane::parsers
