/*
 * Builds one 7z archive per component plan and describes the results for a client-update answer.
 * BuildComponents assembles each plan's entry list in memory: the two programs read from
 * `peers_dir`, a JSON setup manifest, a payload marker and optional filler, extra and bulk files.
 * It then packs the list either in-process with libarchive (Write7z) or by spawning an external
 * 7zz program over a staging folder (Write7zWith). Size and MD5 come from the written archive, so
 * ClientUpdateAnswer must be fed BuildComponents' output.
 */
#include "tools/devbackend/components/component_set.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// Declared so posix_spawnp can hand the child this process's environment.
extern char** environ;

namespace devbackend {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode and throws std::runtime_error if it cannot be opened;
// BuildComponents lets that propagate.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hashes the whole file in memory and writes each digest byte as two lower-case hex digits (0xA7
// gives "a7"), so a 16-byte MD5 becomes 32 characters.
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
  // uselocale is per-thread, so only this thread switches to a UTF-8 character locale for
  // libarchive's pathname conversion; it is restored before any throw.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t old = uselocale(utf8);
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  // After the first failed entry no further entries are written, but the archive is still closed
  // and freed before the exception.
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const auto& f : files) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, f.name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, f.executable ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(f.data.size()));
    // Empty files skip the data write; a short write counts as failure.
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         (f.data.empty() || archive_write_data(a, f.data.data(), f.data.size()) == static_cast<la_ssize_t>(f.data.size()));
    archive_entry_free(e);
  }
  // The close runs even when `ok` is already false, so the handle is always finalized.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  uselocale(old);
  freelocale(utf8);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

// Writes the files under `staging` and packs them with the 7zz program `sevenzip`.
void Write7zWith(const std::string& sevenzip, const fs::path& path, const fs::path& staging,
                 const std::vector<FileEntry>& files) {
  // Creates parent folders for nested names such as "payload/resources/icon/apk.ico".
  for (const auto& f : files) {
    fs::create_directories((staging / f.name).parent_path());
    std::ofstream out(staging / f.name, std::ios::binary);
    out.write(f.data.data(), static_cast<std::streamsize>(f.data.size()));
    if (!out) throw std::runtime_error("cannot write " + (staging / f.name).string());
    out.close();
    if (f.executable) fs::permissions(staging / f.name, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  }
  // Removes any earlier archive, since 7zz's "a" command would otherwise add to it.
  fs::remove(path);
  // Made absolute because the child runs with `staging` as its working directory.
  const std::string archive = fs::absolute(path).string();
  std::vector<const char*> argv = {sevenzip.c_str(), "a", "-t7z", "-mx=3", "-bd", "-bso0", "-bsp0", archive.c_str(), ".", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, staging.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int status = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A spawn failure short-circuits past waitpid; any abnormal or nonzero exit also throws, leaving
  // the staging folder in place.
  if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(sevenzip + " failed to write " + path.string());
  }
  // The staging folder is deleted only after a successful pack.
  fs::remove_all(staging);
}

// Bulk files of 4 MiB: even ones text-like (compressible), odd ones random.
void AddBulk(std::vector<FileEntry>* files, size_t mib, uint64_t seed) {
  // A fixed seed makes the bulk bytes, and so the archive's MD5, repeat from run to run.
  std::mt19937_64 rng(seed);
  const char* words[] = {"playnook ", "image ", "engine ", "system ", "partition ", "block ", "data ", "vhd "};
  const size_t file_size = 4 << 20;
  // Yields ceil(mib / 4) files: mib 10 passes i = 0, 1, 2 (0, 4, 8 < 10), giving 3 files or 12
  // MiB; mib 0 gives none.
  for (size_t i = 0; i * 4 < mib; ++i) {
    std::string data;
    data.reserve(file_size);
    if (i % 2 == 0) {
      while (data.size() < file_size) data += words[rng() % 8];
      data.resize(file_size);
    } else {
      data.resize(file_size);
      // 4 MiB is a multiple of 8, so each 8-byte copy stays inside the buffer.
      for (size_t k = 0; k < file_size; k += 8) {
        const uint64_t v = rng();
        std::memcpy(data.data() + k, &v, 8);
      }
    }
    files->push_back({"image/part" + std::to_string(i) + ".img", std::move(data), false});
  }
}

}  // namespace

std::vector<ComponentPlan> DefaultComponentPlans(const std::string& version) {
  std::vector<ComponentPlan> component_plans(4);
  component_plans[0].name = "PlaynookEmulator";
  component_plans[0].type = 1;
  component_plans[0].product_files = true;
  component_plans[1].name = "PlaynookBox";
  component_plans[1].type = 2;
  component_plans[2].name = "PlaynookImage";
  component_plans[2].type = 3;
  component_plans[2].filler_bytes = 1 << 20;
  component_plans[3].name = "ZelqRuntime";
  component_plans[3].type = 4;
  for (auto& s : component_plans) s.version = version;
  return component_plans;
}

std::vector<BuiltComponent> BuildComponents(const fs::path& out_dir, const fs::path& peers_dir,
                                            const std::vector<ComponentPlan>& component_plans,
                                            const std::string& sevenzip) {
  fs::create_directories(out_dir);
  // Both programs are read once and copied into every archive; a missing one throws before any
  // archive is built.
  const std::string setup = ReadFile(peers_dir / "Setup.exe");
  const std::string recorder = ReadFile(peers_dir / "PlaynookLauncher.exe");
  std::vector<BuiltComponent> built;
  for (const auto& component_plan : component_plans) {
    // "sleep_ms" is added only for a positive delay.
    nlohmann::json manifest = {{"type", component_plan.type}, {"version", component_plan.version}, {"exit_code", component_plan.setup_exit_code}};
    if (component_plan.setup_sleep_ms > 0) manifest["sleep_ms"] = component_plan.setup_sleep_ms;
    std::vector<FileEntry> files = {{"Setup.exe", setup, true}, {"setup_manifest.json", manifest.dump(), false}};
    if (component_plan.product_files) {
      // The launcher and uninstaller appear both at the top level and under "payload/", all with
      // the same contents.
      for (const char* program : {"PlaynookLauncher.exe", "Uninstall.exe"}) {
        files.push_back({program, recorder, true});
        files.push_back({std::string("payload/") + program, recorder, true});
      }
      for (const char* program : {"Playnook.exe", "PlaynookEmulator.exe"}) {
        files.push_back({std::string("payload/") + program, recorder, true});
      }
      // The store's user-interface module: a full install has it.
      files.push_back({"payload/store_ui_dll.dll", "store ui module", false});
      files.push_back({"resources/icon/apk.ico", "ICO-apk", false});
      files.push_back({"payload/resources/icon/apk.ico", "ICO-apk", false});
    }
    files.push_back({"payload/" + component_plan.name + ".txt", component_plan.name + " " + component_plan.version, false});
    if (component_plan.filler_bytes) {
      // The seed mixes the size with the name's std::hash, whose value depends on the standard
      // library in use.
      std::mt19937_64 rng(component_plan.filler_bytes ^ std::hash<std::string>{}(component_plan.name));
      std::string filler(component_plan.filler_bytes, '\0');
      for (auto& c : filler) c = static_cast<char>(rng());
      files.push_back({"payload/filler.bin", filler, false});
    }
    // Extra entries are added without executable bits, and names already in the list are not
    // checked for.
    for (const auto& [name, content] : component_plan.extra_files) files.push_back({name, content, false});
    if (component_plan.bulk_mib) AddBulk(&files, component_plan.bulk_mib, std::hash<std::string>{}(component_plan.name));
    BuiltComponent b;
    b.name = component_plan.name;
    b.type = component_plan.type;
    b.version = component_plan.version;
    b.archive = out_dir / (component_plan.name + ".7z");
    // An empty program name selects libarchive.
    if (sevenzip.empty()) Write7z(b.archive, files);
    else Write7zWith(sevenzip, b.archive, out_dir / (component_plan.name + ".staging"), files);
    // Size and MD5 are taken from the archive file on disk, after it is written.
    b.size = fs::file_size(b.archive);
    b.md5 = FileMd5(b.archive);
    built.push_back(std::move(b));
  }
  return built;
}

// Each URL is `base_url` + "/" + name + ".7z", so base "B" and name "Box" give "B/Box.7z".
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
  // Wraps the list in an envelope with code 0, msg "success", and the given version and exp_id.
  return {{"code", 0}, {"msg", "success"}, {"data", {{"version", version}, {"exp_id", exp_id}, {"components", list}}}};
}

}  // namespace devbackend
