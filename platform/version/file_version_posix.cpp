/*
 * Reads a version record from a 64-bit little-endian ELF file, using the header, the section
 * header table and the section-name string table to find ".pn_version". The record is the magic
 * with its NUL, four little-endian 16-bit numbers, then NUL-terminated UTF-8 text converted to a
 * wide string. Every size and offset is checked against what was read before it is used.
 */
#include "platform/version/file_version.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/text/text.h"

namespace platform::version {
namespace {

constexpr char kMagic[] = "PNVERSION1";  // followed by its NUL
constexpr uint64_t kMaxRecord = 4096;

bool ReadAt(std::ifstream& in, uint64_t offset, void* out, size_t size) {
  // clear() resets the end-of-file state a previous read may have left, so seekg works. A short
  // read shows up through gcount.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

}  // namespace

std::optional<FileVersionInfo> ReadFileVersion(const std::filesystem::path& native_path) {
  std::ifstream in(native_path, std::ios::binary);
  if (!in) return std::nullopt;
  Elf64_Ehdr eh;
  if (!ReadAt(in, 0, &eh, sizeof(eh))) return std::nullopt;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 ||
      eh.e_shstrndx >= eh.e_shnum) {
    return std::nullopt;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return std::nullopt;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_size == 0 || names.sh_size > (1u << 20)) return std::nullopt;
  std::vector<char> name_table(names.sh_size);
  if (!ReadAt(in, names.sh_offset, name_table.data(), name_table.size())) return std::nullopt;
  static constexpr char kSection[] = ".pn_version";
  for (const Elf64_Shdr& s : sections) {
    if (s.sh_name >= name_table.size()) continue;
    size_t max = name_table.size() - s.sh_name;
    // A name with no NUL before the table's end is skipped instead of read past it.
    if (strnlen(name_table.data() + s.sh_name, max) == max) continue;
    if (std::strcmp(name_table.data() + s.sh_name, kSection) != 0) continue;
    // The first section with that name decides: a malformed one fails the whole read instead of
    // looking further. It must hold at least the 11 magic bytes plus 8 version bytes.
    if (s.sh_type == SHT_NOBITS || s.sh_size < sizeof(kMagic) + 8 || s.sh_size > kMaxRecord) return std::nullopt;
    std::vector<unsigned char> rec(s.sh_size);
    if (!ReadAt(in, s.sh_offset, rec.data(), rec.size())) return std::nullopt;
    if (std::memcmp(rec.data(), kMagic, sizeof(kMagic)) != 0) return std::nullopt;
    FileVersionInfo info;
    const unsigned char* p = rec.data() + sizeof(kMagic);
    // Each number is little-endian; the bytes 0x02, 0x01 give 0x0102, which is 258.
    for (int i = 0; i < 4; ++i) info.version[i] = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    const char* text = reinterpret_cast<const char*>(p + 8);
    size_t left = rec.size() - sizeof(kMagic) - 8;
    size_t len = strnlen(text, left);
    if (len == left) return std::nullopt;  // unterminated
    info.file_version = text::Utf8ToWide(std::string_view(text, len));
    return info;
  }
  return std::nullopt;
}

}  // namespace platform::version
