/*
 * Derives a 16-byte device id as the MD5 of the chosen network address's hex text and the disk's
 * serial, model and firmware text, with the processor brand added in one case, and keeps it in a
 * profile-style id file with keys config1 to config5. ComposeDeviceId may first take a named
 * mutex, reads the three sources through the callbacks in Settings and hashes each one. It then
 * reads the id file: ParseIdFile turns the text into fields, and DecideOnStoredId says whether to
 * reuse the stored id or to compose a new one, with or without the processor text. A newly
 * composed id is written back through FormatIdFile together with the three source hashes.
 * MachineSources wires the callbacks to the hardware queries.
 */
#include "libs/device_id/device_id_core.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <system_error>

#include "platform/files/file_info.h"
#include "platform/files/folders.h"
#include "platform/files/no_follow_file.h"
#include "platform/files/replace_file.h"
#include "platform/machine/known_folders.h"
#include "platform/machine/machine.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/ascii.h"
#include "libs/md5/md5.h"

namespace base::device_id {
namespace {

namespace files = platform::files;

// Writes two lowercase digits per byte, high nibble first; for example, bytes {0xAB, 0x05} give
// "ab05".
std::string LowerHex(const uint8_t* bytes, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return out;
}

Id Md5Of(std::string_view text) {
  Md5Context ctx;
  Md5Init(&ctx);
  // Md5Update counts in 32 bits; the material is tiny, but feed it in pieces anyway.
  while (text.size() > 0x7FFFFFFF) {
    Md5Update(&ctx, text.data(), 0x7FFFFFFF);
    text.remove_prefix(0x7FFFFFFF);
  }
  // After the loop at most 0x7FFFFFFF bytes remain, so the cast to uint32_t cannot truncate.
  Md5Update(&ctx, text.data(), static_cast<uint32_t>(text.size()));
  Id id;
  Md5Final(&ctx, id.data());
  return id;
}

// Any input, the empty one included, gives exactly 32 lowercase hex characters.
std::string HashText(std::string_view text) {
  Id d = Md5Of(text);
  return LowerHex(d.data(), d.size());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 32 hex digits in either case, so "AB" and "ab" give the same byte; any other
// length or character yields nullopt.
std::optional<Id> ParseIdHex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Id id;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Spaces and tabs are removed from both ends, and a trailing \r is removed too, so lines that end
// in CRLF lose their \r.
std::string TrimBlanks(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// Leading integer as the profile reader takes it: optional sign, digits, 0 when none.
int ParseProfileInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    v = v * 10 + (s[i] - '0');
    // Clamping keeps v inside int range for any run of digits; for example, "-99999999999" gives
    // -2147483647.
    if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  }
  return static_cast<int>(neg ? -v : v);
}

// The profile reader's buffer: 32 characters and the NUL.
constexpr std::size_t kMaxIdFileValue = 32;

// An id file holds a few hashes; anything this large is not one.
constexpr std::size_t kMaxIdFileSize = 64 * 1024;

std::optional<std::string> ReadWholeFile(const files::NativePath& path) {
  std::string text;
  // A file that cannot be read, or that exceeds kMaxIdFileSize, gives nullopt; ComposeDeviceId
  // then composes a new id without the processor text.
  if (!files::ReadNamedFile(path, kMaxIdFileSize, &text)) return std::nullopt;
  return text;
}

// Replaces the file whole; true when it holds `text` (also when its folder's fsync failed: a
// reader finds the new id).
bool WriteWholeFile(const files::NativePath& path, const std::string& text) {
  // Only kUnchanged counts as failure.
  return files::ReplaceFile(path, text, nullptr, 0644) != files::ReplaceResult::kUnchanged;
}

}  // namespace

std::string MacToHexString(const Mac& mac) { return LowerHex(mac.data(), mac.size()); }

// Each 16-bit word gives two characters, high byte first; the index range is clipped to 0..255,
// and trailing spaces are dropped while leading ones stay.
std::string IdentifyWordsToString(const std::array<uint16_t, 256>& words, int first, int last) {
  std::string out;
  for (int i = std::max(first, 0); i <= last && i < 256; ++i) {
    out.push_back(static_cast<char>(words[i] >> 8));
    out.push_back(static_cast<char>(words[i] & 0xFF));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Lower is better: subtype 1 on PCI ranks 0, subtype 2 ranks 1, subtype 1 off PCI ranks 2, and
// everything else ranks 3.
int RankAdapter(const platform::hwid::NetworkAdapter& adapter) {
  if (adapter.media_subtype == 1) return adapter.on_pci ? 0 : 2;
  if (adapter.media_subtype == 2) return 1;
  return 3;
}

Mac ChooseMacAddress(const std::vector<platform::hwid::NetworkAdapter>& adapters) {
  const Mac zero{};
  Mac chosen{};
  int chosen_rank = 3;
  for (const auto& a : adapters) {
    int rank = RankAdapter(a);
    bool eligible_type = a.type == platform::hwid::kIfTypeEthernet || a.type == platform::hwid::kIfTypePpp;
    // While chosen is still zero, any adapter is taken regardless of type; after that, only an
    // Ethernet or PPP adapter with a strictly lower rank replaces it, so ties keep the earlier
    // one. For example, an adapter of another type and rank 3 is taken first, then replaced by a
    // later Ethernet adapter of rank 0.
    if (chosen == zero || (eligible_type && rank < chosen_rank)) {
      chosen = a.address;
      chosen_rank = rank;
    }
  }
  // NetBIOS adapter status has no Linux counterpart: the list is the only source.
  return chosen == zero ? kPlaceholderMac : chosen;
}

// The first pass scans identify data for drives 0 to 15 and takes the first one whose serial or
// model is non-empty. The second pass takes the first descriptor whose serial has an alphanumeric
// character at index 0 or 19.
std::optional<DiskText> ReadDiskText() {
  for (int drive = 0; drive < 16; ++drive) {
    if (auto words = platform::hwid::ReadAtaIdentify(drive)) {
      DiskText t{IdentifyWordsToString(*words, 10, 19), IdentifyWordsToString(*words, 27, 46),
                 IdentifyWordsToString(*words, 23, 26)};
      if (!t.serial.empty() || !t.model.empty()) return t;
    }
  }
  for (int drive = 0; drive < 16; ++drive) {
    if (auto d = platform::hwid::ReadDiskDescriptor(drive)) {
      auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
      bool valid = (!d->serial.empty() && alnum(d->serial[0])) || (d->serial.size() > 19 && alnum(d->serial[19]));
      if (valid) return DiskText{d->serial, d->model, d->firmware};
    }
  }
  return std::nullopt;
}

// The lambdas run only when ComposeDeviceId calls them, not when the sources are built.
Sources MachineSources() {
  Sources s;
  s.mac = [] { return ChooseMacAddress(platform::hwid::ListNetworkAdapters()); };
  s.disk = [] { return ReadDiskText(); };
  s.cpu_brand = [] { return platform::hwid::CpuBrandString(); };
  return s;
}

IdFile ParseIdFile(std::string_view text) {
  IdFile f;
  bool seen[5] = {};
  bool in_profile = false;
  size_t pos = 0;
  // Using <= reads a final line that has no newline; after that line, pos becomes size + 1 and the
  // loop ends.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      // The section name is compared without regard to case; a header that lacks ']' turns keys
      // off until the next header, and a later [Profile] section turns them back on.
      in_profile = close != std::string::npos && platform::text::EqualsNoCaseAscii(TrimBlanks(line.substr(1, close - 1)), "Profile");
      continue;
    }
    if (!in_profile) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimBlanks(line.substr(0, eq));
    std::string value = TrimBlanks(line.substr(eq + 1));
    // The first occurrence of a key counts, as with the profile reader, and of its value at
    // most the first kMaxIdFileValue characters.
    std::string* slots[] = {&f.config1, &f.config2, &f.config3, &f.config4};
    for (int k = 0; k < 4; ++k) {
      if (platform::text::EqualsNoCaseAscii(key, "config" + std::to_string(k + 1)) && !seen[k]) {
        *slots[k] = value.substr(0, kMaxIdFileValue);
        seen[k] = true;
      }
    }
    if (platform::text::EqualsNoCaseAscii(key, "config5") && !seen[4]) {
      // config5 goes through ParseProfileInt, so "1x" gives 1 and a missing or empty value gives
      // 0.
      f.config5 = ParseProfileInt(value);
      seen[4] = true;
    }
  }
  return f;
}

std::string FormatIdFile(const Id& id, std::string_view mac_hash, std::string_view disk_hash,
                         std::string_view cpu_hash) {
  // Lines end in CRLF, and TrimBlanks strips the \r when the file is read back.
  std::string out = "[Profile]\r\n";
  out += "config1=" + LowerHex(id.data(), id.size()) + "\r\n";
  out += "config2=" + std::string(mac_hash) + "\r\n";
  out += "config3=" + std::string(disk_hash) + "\r\n";
  out += "config4=" + std::string(cpu_hash) + "\r\n";
  // Because config5 is always written as 1, a file written here always sends DecideOnStoredId down
  // its first branch on the next run.
  out += "config5=1\r\n";
  return out;
}

StoredIdDecision DecideOnStoredId(const IdFile& file, std::string_view mac_hash, std::string_view disk_hash,
                                  std::string_view cpu_hash, bool disk_available, bool cpu_available) {
  StoredIdDecision d;
  // A missing processor gives an empty cpu_hash, which matches only an empty config4.
  const bool match = platform::text::EqualsNoCaseAscii(file.config4, cpu_hash) &&
                     (platform::text::EqualsNoCaseAscii(file.config2, mac_hash) || platform::text::EqualsNoCaseAscii(file.config3, disk_hash));
  // The stored id must be exactly 32 hexadecimal digits; anything else is replaced.
  std::optional<Id> stored = ParseIdHex(file.config1);
  // A malformed config1 returns the default decision, with no acceptance and no add_cpu.
  if (!stored) return d;
  if (match) d.stored = stored;
  // Here count_stored counts the non-empty hashes among config2 to config4, and available counts
  // the sources present, with the network address always included.
  const int count_stored = !file.config2.empty() + !file.config3.empty() + !file.config4.empty();
  const int available = 1 + disk_available + cpu_available;
  if (file.config5 != 0 || !cpu_available || (!file.config2.empty() && !file.config3.empty()) ||
      available == 3 || available < count_stored) {
    // For example, with config2 set, config3 and config4 empty, config5 at 0, no disk and the
    // processor present, available is 2 and count_stored is 1. No condition holds, so execution
    // reaches add_cpu instead.
    d.accept = match && count_stored >= available;
    return d;
  }
  d.add_cpu = true;
  return d;
}

std::wstring IdFilePath(const std::wstring& folder_name) {
  std::wstring roaming = platform::machine::GetKnownFolder(platform::machine::KnownFolder::kRoamingAppData);
  // An empty known folder gives an empty path, and ComposeDeviceId then composes an id without
  // reading or storing it.
  if (roaming.empty()) return {};
  return roaming + L"\\Morvane\\" + folder_name + L"\\GlobalMgr.db";
}

Result ComposeDeviceId(const Settings& settings) {
  // A composer that dies frees the guard; one that hangs is waited for a bounded time.
  std::unique_ptr<platform::sync::NamedMutex> guard;
  // The guard is taken only when a name is given, and the unique_ptr keeps it through both the
  // read and the write until the function returns.
  if (!settings.guard_name.empty()) {
    guard = platform::sync::NamedMutex::Acquire(settings.guard_name, settings.guard_wait);
  }

  const Mac mac = settings.sources.mac ? settings.sources.mac() : kPlaceholderMac;
  const std::optional<DiskText> disk = settings.sources.disk ? settings.sources.disk() : std::nullopt;
  const std::string cpu = settings.sources.cpu_brand ? settings.sources.cpu_brand() : std::string();
  // A brand string that begins with a NUL also counts as unavailable.
  const bool cpu_available = !cpu.empty() && cpu[0] != '\0';

  const std::string mac_text = MacToHexString(mac);
  // The three parts are joined with no separators.
  const std::string disk_text = disk ? disk->serial + disk->model + disk->firmware : std::string();
  const std::string mac_hash = HashText(mac_text);
  const std::string disk_hash = disk ? HashText(disk_text) : std::string();
  const std::string cpu_hash = cpu_available ? HashText(cpu) : std::string();

  Result result;
  bool add_cpu = false;
  files::NativePath native;
  std::wstring win_path = IdFilePath(settings.folder_name);
  if (!win_path.empty()) {
    native = files::ToNative(win_path);
    // If the folder can neither be created nor found, the path is cleared, so the id is composed
    // but not stored.
    if (!files::MakeFolders(native.parent_path()) && !files::IsFolder(native.parent_path())) native.clear();
  }
  if (!native.empty()) {
    if (std::optional<std::string> text = ReadWholeFile(native)) {
      StoredIdDecision decision =
          DecideOnStoredId(ParseIdFile(*text), mac_hash, disk_hash, cpu_hash, disk.has_value(), cpu_available);
      // Both conditions are needed, because DecideOnStoredId sets stored on a match even when it
      // does not accept the id.
      if (decision.accept && decision.stored) {
        result.id = *decision.stored;
        result.hex = LowerHex(result.id.data(), result.id.size());
        result.stored = true;
        return result;
      }
      add_cpu = decision.add_cpu;
    }
  }

  std::string material = mac_text + disk_text;
  // The raw brand text is appended, not its hash, and only when the decision asked for it; all
  // three hashes are written in either case.
  if (add_cpu) material += cpu;
  result.id = Md5Of(material);
  result.hex = LowerHex(result.id.data(), result.id.size());
  result.composed = true;
  // result.stored reflects whether the write succeeded.
  if (!native.empty()) result.stored = WriteWholeFile(native, FormatIdFile(result.id, mac_hash, disk_hash, cpu_hash));
  return result;
}

}  // namespace base::device_id
