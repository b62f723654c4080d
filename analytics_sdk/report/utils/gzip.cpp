/*
 * Compresses to and inflates from gzip with zlib (window bits 31: 15-bit window plus gzip header
 * and trailer). Compression reuses a per-thread deflate stream, decompression makes a fresh
 * inflate stream per call, and both copy output through a 16 KiB stack chunk.
 */
#include "analytics_sdk/report/utils/gzip.h"

#include <zlib.h>

namespace Vintor::utils {
namespace {
constexpr size_t kChunk = 16384;
}

namespace {
// One deflate state per thread, reset for each use: making a fresh one allocates and clears
// a quarter of a megabyte every time.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&zs_);
  }
  z_stream* Get() {
    // If init failed, ok_ stays false and this thread's deflater is never set up again, so every
    // call on the thread returns none.
    if (!ok_ || deflateReset(&zs_) != Z_OK) return nullptr;
    return &zs_;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
};
}  // namespace

std::optional<std::string> GzipCompress(std::string_view data) {
  thread_local Deflater deflater;
  z_stream* zs = deflater.Get();
  if (zs == nullptr) return std::nullopt;
  zs->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs->avail_in = static_cast<uInt>(data.size());
  std::string out;
  unsigned char chunk[kChunk];
  int rc;
  do {
    zs->next_out = chunk;
    zs->avail_out = kChunk;
    rc = deflate(zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) return std::nullopt;
    out.append(reinterpret_cast<char*>(chunk), kChunk - zs->avail_out);
  } while (zs->avail_out == 0);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> GzipDecompress(std::string_view data, size_t max_output) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  unsigned char chunk[kChunk];
  for (;;) {
    zs.next_out = chunk;
    zs.avail_out = kChunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    size_t produced = kChunk - zs.avail_out;
    // Checked before appending: with a cap of 100 and 80 bytes kept, a 30-byte chunk fails the
    // whole call instead of returning a truncated 100 bytes.
    if (out.size() + produced > max_output) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    out.append(reinterpret_cast<char*>(chunk), produced);
    if (rc == Z_STREAM_END || zs.avail_out != 0) break;  // member ended, or input ran out
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace Vintor::utils
