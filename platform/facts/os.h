// The operating system: the running kernel's release (/proc/sys/kernel/osrelease) and the
// distribution's name (/etc/os-release), read under the host root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::facts {

// "6.1.0-18-amd64"; nullopt when it cannot be read.
std::optional<std::string> KernelRelease();

struct KernelVersion {
  unsigned long major = 0, minor = 0, patch = 0;
};
// The leading numbers of a release: "6.1.0-18-amd64" -> 6, 1, 0; a missing third number counts
// as 0 ("5.15" -> 5, 15, 0). nullopt without a major and a minor.
std::optional<KernelVersion> ParseKernelVersion(std::string_view release);

// The distribution's PRETTY_NAME ("Debian GNU/Linux 12 (bookworm)") without its quotes; nullopt
// when the file cannot be read or has none.
std::optional<std::string> OsPrettyName();
// The value of `key` in os-release text.
std::optional<std::string> ParseOsReleaseValue(std::string_view os_release, std::string_view key);

}  // namespace platform::facts
