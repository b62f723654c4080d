// The env_info object of the client-update, app-information and app-detail requests.
#pragma once

#include <nlohmann/json.hpp>

// The JSON form of the client environment at the time of the call.
nlohmann::json ClientEnvInfoJson();
