/*
 * Converts between UTF-8, wide strings holding UTF-32, UTF-16 and GBK, and maps letter case. The
 * UTF-8 and UTF-16 codecs are written by hand and put U+FFFD in place of malformed input. GBK goes
 * through iconv, using a small wrapper that owns the descriptor and one thread_local converter per
 * direction, so no two threads share iconv state. Case mapping calls towlower_l and towupper_l
 * with a C.UTF-8 locale that is created once, so the result does not depend on the process locale.
 */
#include "platform/text/text.h"

#include <iconv.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cwctype>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A scalar value lies in 0-0x10FFFF outside the surrogate range D800-DFFF. Any other value is
// written as U+FFFD.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  // The byte length follows the code point. For example, U+00E9 falls in 0x80-0x7FF and becomes
  // the two bytes C3 A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; advances i; malformed input yields U+FFFD for
// the maximal invalid prefix (at least one byte).
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { ++i; return b0; }
  int len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4) { len = 4; c = b0 & 0x07; min = 0x10000; }
  else { ++i; return kReplacement; }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    // On a short or broken sequence, i stops at the offending byte so the next call decodes it
    // afresh. For example, "E2 41" gives U+FFFD and then 'A'.
    if (j >= s.size() || (static_cast<unsigned char>(s[j]) & 0xC0) != 0x80) {
      i = j;
      return kReplacement;
    }
    c = (c << 6) | (static_cast<unsigned char>(s[j]) & 0x3F);
  }
  i = j;
  // The minimum rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80, so
  // both bytes become a single U+FFFD.
  if (c < min || !IsScalar(c)) return kReplacement;
  return c;
}

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() { if (ok()) iconv_close(cd_); }
  // iconv_open signals failure with (iconv_t)-1, and the destructor closes only a descriptor that
  // opened.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
 private:
  iconv_t cd_;
};

// Converts with iconv; input it cannot convert is skipped `unit` bytes at a time and
// replaced with `fallback`.
std::string ConvertWithIconv(Iconv& cd, const char* in, size_t in_len, size_t unit,
                             const std::string& fallback) {
  std::string out;
  // If the converter could not be opened, the whole input becomes a single fallback.
  if (!cd.ok()) return fallback;
  // Resets the shift state, because each thread_local converter is reused from call to call.
  iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  // The output starts at four bytes per input byte plus some slack, and grows as needed below.
  out.resize(in_len * 4 + 16);
  char* src = const_cast<char*>(in);
  size_t src_left = in_len;
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    size_t r = iconv(cd.get(), &src, &src_left, &dst, &dst_left);
    if (r != static_cast<size_t>(-1)) break;
    // When the output runs out, it is doubled and dst is recomputed, because the resize may move
    // the buffer.
    if (errno == E2BIG) {
      size_t used = dst - out.data();
      out.resize(out.size() * 2);
      dst = out.data() + used;
      dst_left = out.size() - used;
      continue;
    }
    // EILSEQ or EINVAL: skip one input unit and emit a replacement.
    size_t used = dst - out.data();
    out.resize(used);
    out += fallback;
    // After an unconvertible unit, the fallback is appended, room is made again for the rest, and
    // `unit` input bytes are skipped. GBK input is skipped one byte at a time; encoding skips the
    // whole UTF-8 character.
    out.resize(out.size() + src_left * 4 + 16);
    dst = out.data() + used + fallback.size();
    dst_left = out.size() - (used + fallback.size());
    size_t skip = std::min(unit, src_left);
    src += skip;
    src_left -= skip;
  }
  out.resize(dst - out.data());
  return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  // Each DecodeUtf8 call advances i by at least one byte, so the loop always ends.
  for (size_t i = 0; i < utf8.size();) out += static_cast<wchar_t>(DecodeUtf8(utf8, i));
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::u16string WideToUtf16(std::wstring_view wide) {
  std::u16string out;
  out.reserve(wide.size());
  for (wchar_t wc : wide) {
    char32_t c = static_cast<char32_t>(wc);
    if (!IsScalar(c)) c = kReplacement;
    // Code points above the BMP become a surrogate pair. For example, U+1F600 minus 0x10000 is
    // 0xF600, which gives D83D (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::wstring Utf16ToWide(std::u16string_view u16) {
  std::wstring out;
  out.reserve(u16.size());
  for (size_t i = 0; i < u16.size(); ++i) {
    char16_t c = u16[i];
    // A pair is formed only by a high surrogate followed directly by a low one. A lone half of
    // either kind becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (u16[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += static_cast<wchar_t>(kReplacement);
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string WideToUtf16Le(std::wstring_view wide) {
  std::u16string u16 = WideToUtf16(wide);
  std::string out;
  out.reserve(u16.size() * 2);
  for (char16_t c : u16) {
    // The low byte is written first (little-endian).
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::wstring Utf16LeToWide(std::string_view bytes) {
  std::u16string u16;
  u16.reserve(bytes.size() / 2);
  // The condition i + 1 < size stops before an odd trailing byte.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    u16 += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return Utf16ToWide(u16);
}

std::string WideToGbk(std::wstring_view wide) {
  std::string out;
  for (wchar_t wc : wide) {
    char32_t c = static_cast<char32_t>(wc);
    // ASCII bypasses iconv. Every other character is converted alone, so a character GBK lacks
    // becomes a single "?" without affecting its neighbours.
    if (c < 0x80) { out += static_cast<char>(c); continue; }
    std::string one;
    AppendUtf8(one, c);
    thread_local Iconv to_gbk("GBK", "UTF-8");
    out += ConvertWithIconv(to_gbk, one.data(), one.size(), one.size(), "?");
  }
  return out;
}

std::wstring GbkToWide(std::string_view gbk) {
  thread_local Iconv from_gbk("UTF-8", "GBK");
  // Undecodable GBK bytes become the UTF-8 bytes of U+FFFD, which Utf8ToWide then reads back as
  // U+FFFD.
  std::string utf8 = ConvertWithIconv(from_gbk, gbk.data(), gbk.size(), 1, "\xEF\xBF\xBD");
  return Utf8ToWide(utf8);
}

namespace {

// Case mapping follows C.UTF-8 whatever the process locale is.
locale_t Utf8Locale() {
  // The static initializer runs once, and the locale it creates is kept for the life of the
  // process.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  }();
  return loc;
}

wchar_t Lower(wchar_t c) { return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), Utf8Locale())); }
wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), Utf8Locale())); }

}  // namespace

std::wstring ToLower(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = Lower(c);
  return out;
}

std::wstring ToUpper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = Upper(c);
  return out;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Strings of different lengths never match. Otherwise the two strings are compared character by
  // character through the same lowercase mapping.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::text
