// Stand-in for a product program the installer starts (launcher, uninstaller, store client,
// engine). Appends one JSON line per start to "<own path>.record": its arguments, working
// folder and process id. Exits with the number in "<own path>.exit" (0 when absent).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 90;
  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["cwd"] = std::filesystem::current_path(ec).string();
  record["pid"] = static_cast<int>(::getpid());
  std::ofstream(self.string() + ".record", std::ios::app) << record.dump() << "\n";
  int code = 0;
  std::ifstream exit_file(self.string() + ".exit");
  if (exit_file >> code) return code;
  return 0;
}
