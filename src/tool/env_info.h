// The env_info object of the client-update, app-information and app-detail requests.
#pragma once

#include <nlohmann/json.hpp>

#include "src/common/base/client_environment.h"

// Every member under its own name: the int32 members as signed integers, the texts as strings,
// the 64-bit members as unsigned integers.
void to_json(nlohmann::json& j, const ClientEnvironment& env);

// The JSON form of GetClientEnvironment() at the time of the call.
nlohmann::json ClientEnvInfoJson();
