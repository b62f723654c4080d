#include "tools/devbackend/components/component_set.h"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <openssl/evp.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace devbackend {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string FileMd5(const fs::path& p) {
  std::string data = ReadFile(p);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

struct FileEntry {
  std::string name;
  std::string data;
  bool executable = false;
};

void Write7z(const fs::path& path, const std::vector<FileEntry>& files) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t old = uselocale(utf8);
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& f : files) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, f.executable ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         (f.data.empty() || archive_write_data(a, f.data.data(), f.data.size()) == static_cast<la_ssize_t>(f.data.size()));
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  uselocale(old);
  freelocale(utf8);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::vector<ComponentSpec> DefaultComponentSpecs(const std::string& version) {
  std::vector<ComponentSpec> component_specs(4);
  component_specs[0].name = "PlaynookEmulator";
  component_specs[0].type = 1;
  component_specs[0].product_files = true;
  component_specs[1].name = "PlaynookBox";
  component_specs[1].type = 2;
  component_specs[2].name = "PlaynookImage";
  component_specs[2].type = 3;
  component_specs[2].filler_bytes = 1 << 20;
  component_specs[3].name = "ZelqRuntime";
  component_specs[3].type = 4;
  for (auto& s : component_specs) s.version = version;
  return component_specs;
}

std::vector<BuiltComponent> BuildComponents(const fs::path& out_dir, const fs::path& peers_dir,
                                            const std::vector<ComponentSpec>& component_specs) {
  fs::create_directories(out_dir);
  const std::string setup = ReadFile(peers_dir / "Setup.exe");
  const std::string recorder = ReadFile(peers_dir / "PlaynookLauncher.exe");
  std::vector<BuiltComponent> built;
  for (const auto& component_spec : component_specs) {
    nlohmann::json manifest = {{"type", component_spec.type}, {"version", component_spec.version}, {"exit_code", component_spec.setup_exit_code}};
    if (component_spec.setup_sleep_ms > 0) manifest["sleep_ms"] = component_spec.setup_sleep_ms;
    std::vector<FileEntry> files = {{"Setup.exe", setup, true}, {"setup_manifest.json", manifest.dump(), false}};
    if (component_spec.product_files) {
      for (const char* program : {"PlaynookLauncher.exe", "Uninstall.exe"}) {
        files.push_back({program, recorder, true});
        files.push_back({std::string("payload/") + program, recorder, true});
      }
      for (const char* program : {"Playnook.exe", "PlaynookEmulator.exe"}) {
        files.push_back({std::string("payload/") + program, recorder, true});
      }
      files.push_back({"resources/icon/apk.ico", "ICO-apk", false});
      files.push_back({"payload/resources/icon/apk.ico", "ICO-apk", false});
    }
    files.push_back({"payload/" + component_spec.name + ".txt", component_spec.name + " " + component_spec.version, false});
    if (component_spec.filler_bytes) {
      std::mt19937_64 rng(component_spec.filler_bytes ^ std::hash<std::string>{}(component_spec.name));
      std::string filler(component_spec.filler_bytes, '\0');
      for (auto& c : filler) c = static_cast<char>(rng());
      files.push_back({"payload/filler.bin", filler, false});
    }
    for (const auto& [name, content] : component_spec.extra_files) files.push_back({name, content, false});
    BuiltComponent b;
    b.name = component_spec.name;
    b.type = component_spec.type;
    b.version = component_spec.version;
    b.archive = out_dir / (component_spec.name + ".7z");
    Write7z(b.archive, files);
    b.size = fs::file_size(b.archive);
    b.md5 = FileMd5(b.archive);
    built.push_back(std::move(b));
  }
  return built;
}

nlohmann::json ClientUpdateAnswer(const std::vector<BuiltComponent>& components, const std::string& base_url,
                                  const std::string& version, const std::string& exp_id) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : components) {
    list.push_back({{"size", c.size},
                    {"type", c.type},
                    {"name", c.name},
                    {"url", base_url + "/" + c.name + ".7z"},
                    {"md5", c.md5},
                    {"version", c.version}});
  }
  return {{"code", 0}, {"msg", "success"}, {"data", {{"version", version}, {"exp_id", exp_id}, {"components", list}}}};
}

}  // namespace devbackend
