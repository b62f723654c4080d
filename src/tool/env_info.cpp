/*
 * Serializes the client environment into a flat JSON object for request bodies, one key per
 * member, and gives the current environment in that form.
 */
#include "src/tool/env_info.h"

void to_json(nlohmann::json& j, const ClientEnvironment& e) {
  // Starting from an empty object means a j that held null or an array ends up holding only these
  // keys.
  j = nlohmann::json::object();
  j["client_type"] = e.client_type;
  j["oem_type"] = e.oem_type;
  j["cpu_core_number"] = e.cpu_core_number;
  j["physical_memory"] = e.physical_memory;
  j["is_auto_pre_download"] = e.is_auto_pre_download;
  j["is_open_market"] = e.is_open_market;
  j["vt_state"] = e.vt_state;
  j["hyperv_state"] = e.hyperv_state;
  j["wendle_version"] = e.wendle_version;
  j["cobblet_version"] = e.cobblet_version;
  j["architecture"] = e.architecture;
  j["architecture_machine"] = e.architecture_machine;
  j["cpu_vendor"] = e.cpu_vendor;
  j["cpu_model"] = e.cpu_model;
  j["graphics_model"] = e.graphics_model;
  j["graphics_vendor"] = e.graphics_vendor;
  j["guid"] = e.guid;
  j["image_version"] = e.image_version;
  j["locale"] = e.locale;
  j["login_openid"] = e.login_openid;
  j["login_type"] = e.login_type;
  j["main_version"] = e.main_version;
  j["media_channel"] = e.media_channel;
  j["mirel"] = e.mirel;
  j["region"] = e.region;
  j["system_version"] = e.system_version;
  j["max_disk_size"] = e.max_disk_size;
  j["kivo_install_time"] = e.kivo_install_time;
  j["kivo_open_time"] = e.kivo_open_time;
  j["is_support_hyperv"] = e.is_support_hyperv;
}

// The returned ClientEnvironment converts through the to_json above.
nlohmann::json ClientEnvInfoJson() { return GetClientEnvironment(); }
