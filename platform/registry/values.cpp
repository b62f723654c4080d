/*
 * Converts between typed values and the raw bytes the registry stores, and adds typed setters and
 * readers to Key on top of SetValue and QueryValue. Strings are stored as UTF-16LE with a two-byte
 * terminator, multi-strings as a run of such strings closed by an extra terminator, and DWORD and
 * QWORD values as little-endian bytes. Each reader checks the stored type, and where fixed the
 * length, before decoding, and returns kInvalidParameter on a mismatch.
 */
#include <cstring>

#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace platform::registry {

std::string StringToRegSz(std::wstring_view text) {
  std::string bytes = text::WideToUtf16Le(text);
  // Two zero bytes form one UTF-16 NUL terminator: "ab" becomes 6 bytes.
  bytes.append(2, '\0');
  return bytes;
}

std::optional<std::wstring> RegSzToString(std::string_view bytes) {
  // An odd byte count cannot be UTF-16 and is rejected. Otherwise the text stops at the first NUL,
  // so padding or a missing terminator is tolerated.
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::wstring wide = text::Utf16LeToWide(bytes);
  size_t nul = wide.find(L'\0');
  if (nul != std::wstring::npos) wide.resize(nul);
  return wide;
}

std::string MultiStringToBytes(const std::vector<std::wstring>& items) {
  std::string bytes;
  for (const auto& item : items) bytes += StringToRegSz(item);
  // Example: {"a","b"} gives a\0 b\0 \0 in UTF-16, 10 bytes in all.
  bytes.append(2, '\0');
  return bytes;
}

std::vector<std::wstring> BytesToMultiString(std::string_view bytes) {
  std::wstring wide = text::Utf16LeToWide(bytes);
  std::vector<std::wstring> items;
  size_t pos = 0;
  while (pos < wide.size()) {
    size_t nul = wide.find(L'\0', pos);
    if (nul == std::wstring::npos) nul = wide.size();
    // Reading stops at the first empty string, so no item after it is returned.
    if (nul == pos) break;  // the empty string ends the list
    items.push_back(wide.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return items;
}

std::string DwordToBytes(std::uint32_t v) {
  std::string b(4, '\0');
  // Least significant byte first: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

std::string QwordToBytes(std::uint64_t v) {
  std::string b(8, '\0');
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

namespace {
std::uint64_t LittleEndian(const std::string& b) {
  std::uint64_t v = 0;
  // Walks from the last byte back, so b[0] ends up least significant; the callers have already
  // checked the length is 4 or 8.
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
}  // namespace

Status Key::SetString(std::wstring_view name, std::wstring_view text) {
  return SetValue(name, ValueType::kSz, StringToRegSz(text));
}

Status Key::SetDword(std::wstring_view name, std::uint32_t value) {
  return SetValue(name, ValueType::kDword, DwordToBytes(value));
}

Status Key::SetQword(std::wstring_view name, std::uint64_t value) {
  return SetValue(name, ValueType::kQword, QwordToBytes(value));
}

Status Key::SetMultiString(std::wstring_view name, const std::vector<std::wstring>& items) {
  return SetValue(name, ValueType::kMultiSz, MultiStringToBytes(items));
}

Status Key::ReadString(std::wstring_view name, std::wstring* out) const {
  ValueType type;
  std::string bytes;
  Status st = QueryValue(name, &type, &bytes);
  if (st != Status::kSuccess) return st;
  // Expandable strings are returned as stored, with no variables expanded.
  if (type != ValueType::kSz && type != ValueType::kExpandSz) return Status::kInvalidParameter;
  std::optional<std::wstring> text = RegSzToString(bytes);
  if (!text) return Status::kInvalidParameter;
  *out = std::move(*text);
  return Status::kSuccess;
}

Status Key::ReadDword(std::wstring_view name, std::uint32_t* value) const {
  ValueType type;
  std::string bytes;
  Status st = QueryValue(name, &type, &bytes);
  if (st != Status::kSuccess) return st;
  if (type != ValueType::kDword || bytes.size() != 4) return Status::kInvalidParameter;
  *value = static_cast<std::uint32_t>(LittleEndian(bytes));
  return Status::kSuccess;
}

Status Key::ReadQword(std::wstring_view name, std::uint64_t* value) const {
  ValueType type;
  std::string bytes;
  Status st = QueryValue(name, &type, &bytes);
  if (st != Status::kSuccess) return st;
  if (type != ValueType::kQword || bytes.size() != 8) return Status::kInvalidParameter;
  *value = LittleEndian(bytes);
  return Status::kSuccess;
}

}  // namespace platform::registry
