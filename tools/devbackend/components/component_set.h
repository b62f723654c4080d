// The devbackend's data set of product components: 7z archives built with libarchive from the
// product-program stand-ins, with their sizes and MD5s for the client-update answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devbackend {

struct ComponentPlan {
  std::string name;     // archive "<name>.7z"
  int type = 1;
  std::string version = "5.1.2.0";
  int setup_exit_code = 0;
  int setup_sleep_ms = 0;  // the setup program waits this long first
  // Type 1 carries the launcher, the uninstaller and the package icon the integrity check
  // wants, and the store and engine programs as payload.
  bool product_files = false;
  size_t filler_bytes = 0;  // incompressible bytes added to the payload
  // MiB of bulk data under "image/" (files of 4 MiB, half text-like, half random), outside the
  // payload the setup program copies: what a large component spends its time extracting on.
  size_t bulk_mib = 0;
  std::vector<std::pair<std::string, std::string>> extra_files;  // entry name, content
};

struct BuiltComponent {
  std::string name;
  int type = 0;
  std::string version;
  std::filesystem::path archive;
  uint64_t size = 0;
  std::string md5;  // lower-case hex
};

// The default set: the engine (type 1), the box (2), the image (3) and an applet runtime (4).
std::vector<ComponentPlan> DefaultComponentPlans(const std::string& version = "5.1.2.0");

// Builds each archive into `out_dir` from the programs in `peers_dir` (Setup.exe and the
// recorder stand-ins), with libarchive, or with `sevenzip` (a 7zz program: multi-block LZMA2 at
// -mx=3, as the product's archives are made) when it is given. Throws std::runtime_error when a
// file cannot be read or written or the program fails.
std::vector<BuiltComponent> BuildComponents(const std::filesystem::path& out_dir, const std::filesystem::path& peers_dir,
                                            const std::vector<ComponentPlan>& component_plans,
                                            const std::string& sevenzip = "");

// A client-update answer listing the components under `base_url`/<name>.7z.
nlohmann::json ClientUpdateAnswer(const std::vector<BuiltComponent>& components, const std::string& base_url,
                                  const std::string& version, const std::string& exp_id);

}  // namespace devbackend
