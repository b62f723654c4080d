// The feedback group: the Yalk messenger group where users get help, from the recall API.
#pragma once

#include <string>

// Built-in defaults, used until (and unless) the backend gives something usable.
inline constexpr const char* kDefaultYalkNumber = "623418790";
inline constexpr const char* kDefaultYalkGroupLink = "https://yalk.morvane.com/join/623418790";

struct FeedbackGroupInfo {
  std::string number = kDefaultYalkNumber;
  std::string link = kDefaultYalkGroupLink;
};

// Never fails: the defaults stand for whatever the backend did not give.
FeedbackGroupInfo FetchYalkGroupCfg(const std::string& scene);
