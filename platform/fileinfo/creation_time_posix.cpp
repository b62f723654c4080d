/*
 * Asks statx for the birth time and answers only when the returned mask says the file system
 * filled it in; sub-second parts are dropped.
 */
#include "platform/fileinfo/creation_time.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace platform::fileinfo {

std::optional<std::int64_t> FileCreationTime(const std::filesystem::path& native) {
  struct statx st {};
  if (::statx(AT_FDCWD, native.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME, &st) != 0) return std::nullopt;
  if (!(st.stx_mask & STATX_BTIME)) return std::nullopt;
  return static_cast<std::int64_t>(st.stx_btime.tv_sec);
}

}  // namespace platform::fileinfo
