// Hand-off to the store by pseudo-protocol: a message to the running store (role 40001), or
// a start of the store's program with the URL on its command line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/tool/check_environment.h"

nlohmann::json GetExtraInfo();
std::string GetReportInfo();
std::string GetApkChannel();

// Each returns true when the URL reached the store (message sent, or the store started).
bool LaunchMarketInstallApp(bool show_env_check);
bool LaunchMarketWithApp(std::string& protocol);
bool LaunchMarket(std::string& protocol);
bool LaunchMarketEx(const std::string& protocol, bool silent);
bool LaunchMarketByConfig(bool show_env_check);
