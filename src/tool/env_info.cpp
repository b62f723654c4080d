#include "src/tool/env_info.h"

// The client environment record of the foundation is not available in this build yet; until
// it is, requests carry the record as it stands when built empty.
nlohmann::json ClientEnvInfoJson() {
  nlohmann::json j;
  for (const char* key : {"oem_type", "cpu_core_number", "physical_memory", "is_auto_pre_download",
                          "is_open_market"}) {
    j[key] = 0;
  }
  j["client_type"] = -1;
  j["vt_state"] = -2;
  j["hyperv_state"] = -2;
  j["is_support_hyperv"] = 1;
  for (const char* key :
       {"wendle_version", "cobblet_version", "architecture", "architecture_machine", "cpu_vendor",
        "cpu_model", "graphics_model", "graphics_vendor", "guid", "image_version", "locale",
        "login_openid", "login_type", "main_version", "media_channel", "mirel", "region",
        "system_version"}) {
    j[key] = "";
  }
  for (const char* key : {"max_disk_size", "kivo_install_time", "kivo_open_time"}) {
    j[key] = static_cast<std::uint64_t>(0);
  }
  return j;
}
