/*
 * Keeps one process-wide machine layout, a root folder and a sorted set of drive-letter mappings,
 * and translates paths between Windows form and the host file system. The layout is built lazily
 * by Loaded() from environment variables on first use, guarded by StateMutex(), and stays fixed
 * until ResetMachineForTesting() clears it. ToNativePath maps a Windows path onto a drive's native
 * folder, matching each component to an existing entry regardless of case. ToWindowsPath does the
 * reverse lexically through DriveOfNativePath. The user helpers report the sudo or pkexec caller
 * when the process runs as root.
 */
#include "platform/machine/machine.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <mutex>

#include "platform/machine/posix_user.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"

namespace fs = std::filesystem;

namespace platform::machine {
namespace {

// root and drives hold meaning only once loaded is true; any read goes through Loaded() with
// StateMutex() held.
struct MachineState {
  bool loaded = false;
  fs::path root;
  std::vector<DriveMapping> drives;
};

// Allocated and never freed, so the mutex is never destroyed and stays usable while the process
// exits.
std::mutex& StateMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

MachineState& State() {
  static auto* state = new MachineState;
  return *state;
}

// Reads "X=path;Y=path" items. Example: "d=/g;c=/x;D=/y" gives C=/x and D=/g, because the first
// mapping of a letter wins.
std::vector<DriveMapping> ParseDrives(const fs::path& root, const char* drive_map) {
  std::vector<DriveMapping> drives;
  if (drive_map && *drive_map) {
    std::string s(drive_map);
    size_t pos = 0;
    while (pos <= s.size()) {
      size_t end = s.find(';', pos);
      if (end == std::string::npos) end = s.size();
      std::string item = s.substr(pos, end - pos);
      pos = end + 1;
      // Skips malformed items, such as the empty one after a trailing ';' or "C=" with no path, so
      // every mapping has a non-empty path.
      if (item.size() < 3 || item[1] != '=' || !std::isalpha(static_cast<unsigned char>(item[0]))) continue;
      wchar_t letter = static_cast<wchar_t>(std::toupper(static_cast<unsigned char>(item[0])));
      if (std::any_of(drives.begin(), drives.end(), [&](const DriveMapping& d) { return d.letter == letter; })) continue;
      drives.push_back({letter, fs::path(item.substr(2))});
    }
  }
  auto has = [&](wchar_t l) {
    return std::any_of(drives.begin(), drives.end(), [&](const DriveMapping& d) { return d.letter == l; });
  };
  // The default D drive exists only when no map is given at all; an explicit map must name D
  // itself.
  if (!drive_map || !*drive_map) drives.push_back({L'D', root / "drive_d"});
  // C is always present, whether or not the map names it.
  if (!has(L'C')) drives.push_back({L'C', root / "drive_c"});
  std::sort(drives.begin(), drives.end(), [](const auto& a, const auto& b) { return a.letter < b.letter; });
  return drives;
}

// The caller must hold StateMutex(). Directory creation errors are ignored, and the environment is
// read once, so later changes go unseen until a reset.
MachineState& Loaded() {
  MachineState& st = State();
  if (!st.loaded) {
    st.root = MachineRootFor(std::getenv("PLAYNOOK_MACHINE"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME"),
                             geteuid());
    std::error_code ec;
    fs::create_directories(st.root, ec);
    st.drives = ParseDrives(st.root, std::getenv("PLAYNOOK_DRIVES"));
    for (const auto& d : st.drives) fs::create_directories(d.native, ec);
    st.loaded = true;
  }
  return st;
}

// Picks the directory entry of `dir` that matches `name` without case, preferring an exact match.
std::string ResolveComponent(const fs::path& dir, const std::string& name) {
  struct stat st;
  // lstat does not follow links, so an entry that is a dangling symlink still counts as an exact
  // match.
  if (::lstat((dir / name).c_str(), &st) == 0) return name;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return name;
  std::wstring want = text::Utf8ToWide(name);
  std::string found;
  while (dirent* e = ::readdir(d)) {
    // Takes the first case-insensitive match in readdir order, which the file system decides.
    if (text::EqualsNoCase(text::Utf8ToWide(e->d_name), want)) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  // With no match the name is kept, so a path that does not exist yet can still be built and
  // created.
  return found.empty() ? name : found;
}

struct UserRecord {
  std::string name;
  unsigned uid = 0;
  std::string home;
};

// The invoking user under sudo/pkexec when elevated, else the effective user (getpwuid_r: the
// lookups may run on several threads).
std::optional<UserRecord> InvokingUser() {
  uid_t uid = geteuid();
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    // The variables count only while the effective user is root; SUDO_UID is checked before
    // PKEXEC_UID.
    if (const char* v = std::getenv(var); v && *v && geteuid() == 0) {
      char* end = nullptr;
      unsigned long value = std::strtoul(v, &end, 10);
      // The whole value must parse, so "1000" is used and "1000x" is skipped.
      if (end && *end == '\0') {
        uid = static_cast<uid_t>(value);
        break;
      }
    }
  }
  passwd pw;
  std::vector<char> buffer;
  if (!LookUpUser(uid, &pw, &buffer)) {
    // If the named uid has no passwd entry, falls back to the effective user; nullopt only when
    // that lookup fails too.
    if (uid == geteuid() || !LookUpUser(geteuid(), &pw, &buffer)) return std::nullopt;
  }
  // The strings are copied out of pw here because its pointers lead into the local buffer.
  return UserRecord{pw.pw_name, static_cast<unsigned>(pw.pw_uid), pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace

// Precedence: machine as given, then xdg_data_home/playnook-machine, then
// home/.local/share/playnook-machine, then the passwd home of uid. Example: null, "" and "/home/a"
// give /home/a/.local/share/playnook-machine.
fs::path MachineRootFor(const char* machine, const char* xdg_data_home, const char* home, unsigned uid) {
  if (machine && *machine) return fs::path(machine);
  if (xdg_data_home && *xdg_data_home) return fs::path(xdg_data_home) / "playnook-machine";
  if (home && *home) return fs::path(home) / ".local/share/playnook-machine";
  passwd pw;
  std::vector<char> buffer;
  if (LookUpUser(static_cast<uid_t>(uid), &pw, &buffer) && pw.pw_dir) {
    return fs::path(pw.pw_dir) / ".local/share/playnook-machine";
  }
  // Last resort when no home can be found at all.
  return fs::path("/tmp") / ".local/share/playnook-machine";
}

fs::path MachineRoot() {
  std::lock_guard<std::mutex> lock(StateMutex());
  return Loaded().root;
}

std::vector<DriveMapping> Drives() {
  std::lock_guard<std::mutex> lock(StateMutex());
  return Loaded().drives;
}

std::optional<DriveMapping> FindDrive(wchar_t letter) {
  letter = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(letter)));
  // Drives() copies the list under the lock, so the loop runs on a snapshot without holding the
  // mutex.
  for (auto& d : Drives()) {
    if (d.letter == letter) return d;
  }
  return std::nullopt;
}

fs::path ToNativePath(const std::wstring& windows_path) {
  std::wstring p = winpath::StripLongPrefix(windows_path);
  // Accepts "C:\..." and a bare "C:"; drive-relative "C:a" and relative "a" give an empty path.
  if (!winpath::IsAbsolute(p) && !(p.size() == 2 && winpath::DriveLetter(p))) return {};
  auto drive = FindDrive(winpath::DriveLetter(p));
  if (!drive) return {};
  // Normalize keeps ".." from climbing above the drive, so "C:\..\x" becomes "C:\x" and cannot
  // leave the drive folder.
  std::wstring norm = winpath::Normalize(p);
  fs::path out = drive->native;
  auto parts = winpath::Split(norm);
  // Each component is matched against the native path built so far. Once a folder is missing,
  // later names are appended unchanged.
  for (size_t i = 1; i < parts.size(); ++i) {  // parts[0] is "C:"
    out /= ResolveComponent(out, text::WideToUtf8(parts[i]));
  }
  return out;
}

// Purely lexical, with no symlink resolution. When mappings nest, the drive with the longest
// normalized root wins: with C=/m and D=/m/d, /m/d/x maps to D.
std::optional<DriveMapping> DriveOfNativePath(const fs::path& native) {
  const fs::path abs = native.lexically_normal();
  std::optional<DriveMapping> best;
  size_t best_len = 0;
  for (const auto& d : Drives()) {
    const fs::path root = d.native.lexically_normal();
    const fs::path rel = abs.lexically_relative(root);
    // An empty rel means no common root; a leading ".." means the path lies outside this drive.
    // The root itself gives ".", which is kept.
    if (rel.empty() || *rel.begin() == "..") continue;
    const size_t len = root.string().size();
    if (!best || len > best_len) {
      best = d;
      best_len = len;
    }
  }
  return best;
}

std::optional<std::wstring> ToWindowsPath(const fs::path& native) {
  const auto drive = DriveOfNativePath(native);
  if (!drive) return std::nullopt;
  // The drive root itself yields "C:\", because its relative part "." is skipped.
  std::wstring out(1, drive->letter);
  out += L":\\";
  const fs::path rel = native.lexically_normal().lexically_relative(drive->native.lexically_normal());
  bool first = true;
  for (const auto& part : rel) {
    if (part == ".") continue;
    if (!first) out += L'\\';
    out += text::Utf8ToWide(part.string());
    first = false;
  }
  return out;
}

bool DrivePresent(const DriveMapping& drive) {
  std::error_code ec;
  return fs::is_directory(drive.native, ec);
}

bool CreateFolders(const fs::path& native, std::error_code& ec) {
  ec.clear();
  const auto drive = DriveOfNativePath(native);
  // A mapped drive whose folder is gone fails with no_such_device rather than being recreated;
  // paths outside every drive are simply created.
  if (drive && !DrivePresent(*drive)) {
    ec = std::make_error_code(std::errc::no_such_device);
    return false;
  }
  fs::create_directories(native, ec);
  if (ec) return false;
  // create_directories reports false for a folder that already exists, so success is judged by
  // whether a directory is there now.
  return fs::is_directory(native, ec);
}

std::wstring UserName() {
  auto user = InvokingUser();
  // Falls back to "user" when no passwd entry can be found.
  return text::Utf8ToWide(user ? user->name : "user");
}

unsigned UserId() {
  auto user = InvokingUser();
  return user ? user->uid : static_cast<unsigned>(geteuid());
}

fs::path MachineStateDir(const std::string& name) {
  fs::path dir = MachineRoot() / name;
  std::error_code ec;
  // Errors are ignored: the path is returned even if it could not be created.
  fs::create_directories(dir, ec);
  return dir;
}

void ResetMachineForTesting() {
  std::lock_guard<std::mutex> lock(StateMutex());
  // loaded becomes false, so the next access rereads the environment and creates the folders
  // again.
  State() = MachineState{};
}

}  // namespace platform::machine
