// Stand-in for a component's setup program ("Setup.exe" in the extraction folder).
//
// It records what the installer gave it and what it sees into "setup_record.json" beside
// itself, then does what a real setup does, as told by "setup_manifest.json" beside itself:
//   {"type": 1, "version": "5.1.2.0", "exit_code": 0, "sleep_ms": 0}
// with exit code 0 it copies the folder "payload" into the component's (versioned) folder
// under the product's install path and writes the component's Version value; the engine (type 1)
// also gets PlaynookLauncher.exe and Uninstall.exe in its unversioned component folder. Like a
// real setup it fails (exit code 93) when a folder or file cannot be made or copied (a full or
// read-only install drive). With "sleep_ms" it first writes its process id to "setup.pid" and
// waits that long, as a setup that takes its time.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/machine/machine.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return 90;
  fs::path dir = self.parent_path();

  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = fs::current_path(ec).string();
  auto held = platform::sync::NamedMutex::IsHeld("Global\\CobbletInstaller.exe_is_installing");
  record["install_mark_held"] = held.value_or(false);

  nlohmann::json manifest;
  try {
    std::ifstream in(dir / "setup_manifest.json");
    manifest = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    record["error"] = std::string("manifest: ") + e.what();
    std::ofstream(dir / "setup_record.json") << record.dump(2);
    return 91;
  }
  const int exit_code = manifest.value("exit_code", 0);
  const int type = manifest.value("type", 1);
  const std::string version = manifest.value("version", "1.0.0.0");
  if (const int sleep_ms = manifest.value("sleep_ms", 0); sleep_ms > 0) {
    std::ofstream(dir / "setup.pid") << ::getpid();
    ::usleep(static_cast<useconds_t>(sleep_ms) * 1000);
  }

  MultiInst& mi = MultiInst::GetInstance();
  mi.Init(L"Playnook");
  const std::wstring install_path = mi.GetInstallPath(false);
  record["install_path"] = platform::text::WideToUtf8(install_path);
  if (exit_code == 0) {
    const auto component = static_cast<ComponentType>(type);
    const std::wstring key = mi.GetRegistryKey(component);
    if (!base::RegWriteString(base::kHkeyLocalMachine, key, L"Version", platform::text::Utf8ToWide(version))) {
      record["error"] = "version not written";
      std::ofstream(dir / "setup_record.json") << record.dump(2);
      return 92;
    }
    // Every step is checked: the first failure ends the setup with 93.
    std::string failure;
    auto check = [&](const char* what) {
      if (ec && failure.empty()) failure = std::string(what) + ": " + ec.message();
      ec.clear();
    };
    std::wstring target = mi.GetComponentVersionPath(component, true);
    if (target.empty()) target = mi.GetComponentPath(component, true);
    fs::path native = platform::machine::ToNativePath(target);
    fs::create_directories(native, ec);
    check("create folder");
    if (fs::is_directory(dir / "payload")) {
      fs::copy(dir / "payload", native, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
      check("copy payload");
    }
    record["copied_to"] = platform::text::WideToUtf8(target);
    if (type == 1) {
      // The engine's setup also puts the launcher and the uninstaller into the unversioned
      // component folder, where the uninstall entry and the URL scheme point.
      const fs::path unversioned = platform::machine::ToNativePath(mi.GetComponentPath(component, true));
      fs::create_directories(unversioned, ec);
      check("create folder");
      for (const char* program : {"PlaynookLauncher.exe", "Uninstall.exe"}) {
        if (fs::exists(dir / program)) {
          fs::copy_file(dir / program, unversioned / program, fs::copy_options::overwrite_existing, ec);
          check("copy program");
        }
      }
      record["programs_to"] = platform::text::WideToUtf8(mi.GetComponentPath(component, false));
    }
    if (!failure.empty()) {
      record["error"] = failure;
      std::ofstream(dir / "setup_record.json") << record.dump(2);
      return 93;
    }
  }
  std::ofstream(dir / "setup_record.json") << record.dump(2);
  return exit_code;
}
