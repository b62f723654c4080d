// make_component_data --peers DIR --out DIR [--template DIR] [--version V] [--exp-id ID]
//                     [--image-mib N] [--7zz PROGRAM]
//
// Lays out a devbackend data folder in --out: the answers of --template (default: the
// devbackend's own data folder) and, in --out/components, the component archives built from
// the product-program stand-ins in --peers, listed with their sizes and MD5s in
// client_update.json (URLs under "{{components_base}}", which devbackend --components fills in).
// --image-mib adds N MiB of bulk data to the image component; --7zz packs the archives with that
// 7zz program instead of libarchive.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/devbackend/components/component_set.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  fs::path peers, out, templ = fs::path(PN_DEVBACKEND_DATA);
  std::string version = "5.1.2.0", exp_id = "exp-7", sevenzip;
  size_t image_mib = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i], value = argv[i + 1];
    if (opt == "--peers") peers = value;
    else if (opt == "--out") out = value;
    else if (opt == "--template") templ = value;
    else if (opt == "--version") version = value;
    else if (opt == "--exp-id") exp_id = value;
    else if (opt == "--image-mib") image_mib = std::stoul(value);
    else if (opt == "--7zz") sevenzip = value;
    else {
      std::cerr << "make_component_data: unknown option " << opt << "\n";
      return 2;
    }
  }
  if (peers.empty() || out.empty()) {
    std::cerr << "usage: make_component_data --peers DIR --out DIR [--template DIR] [--version V] [--exp-id ID]"
                 " [--image-mib N] [--7zz PROGRAM]\n";
    return 2;
  }
  try {
    fs::create_directories(out);
    for (const auto& entry : fs::directory_iterator(templ)) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), out / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    auto component_plans = devbackend::DefaultComponentPlans(version);
    for (auto& c : component_plans) {
      if (c.type == 3) c.bulk_mib = image_mib;
    }
    auto built = devbackend::BuildComponents(out / "components", peers, component_plans, sevenzip);
    std::ofstream(out / "client_update.json")
        << devbackend::ClientUpdateAnswer(built, "{{components_base}}", version, exp_id).dump(2) << "\n";
    for (const auto& c : built) std::cout << c.name << " " << c.size << " " << c.md5 << "\n";
  } catch (const std::exception& e) {
    std::cerr << "make_component_data: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
