// The feedback group: the Yalk messenger group where users get help, from the recall API.
#pragma once

#include <string>

// Built-in defaults, used until (and unless) the backend gives something usable. The join link
// is the messenger's group page with its query keys: _wv, k (the page token), authKey (the
// URL-encoded Base64 key), noverify and group_code (the group number).
inline constexpr const char* kDefaultYalkNumber = "623418790";
inline constexpr const char* kDefaultYalkGroupLink =
    "https://yalk.morvane.com/group/join?_wv=1027&k=oabw-uGEXsdXCmqKlWURtVnuTe9wlZO7"
    "&authKey=K%2FpI334Fwr8MSvM0gDpB6iw8yZZdtujW%2BpOHW92HU74oen%2BbDkvaeroiD7ESccFK&noverify=0"
    "&group_code=623418790";

struct FeedbackGroupInfo {
  std::string number = kDefaultYalkNumber;
  std::string link = kDefaultYalkGroupLink;
};

// Never fails: the defaults stand for whatever the backend did not give.
FeedbackGroupInfo FetchYalkGroupCfg(const std::string& scene);
