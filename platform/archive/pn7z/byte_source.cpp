/*
 * Reads a byte range of a caller's file descriptor with pread, looping until every byte has
 * arrived. The range is checked against the stored size first, in a form where offset + n cannot
 * overflow.
 */
#include "platform/archive/pn7z/byte_source.h"

#include <errno.h>
#include <unistd.h>

namespace pn7z {

bool FileSource::ReadAt(uint64_t offset, void* buffer, size_t n) const {
  if (offset > size_ || n > size_ - offset) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A return of zero means the file ended before the range was filled.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace pn7z
