/*
 * Computes a whole-file digest as lower-case hex. MakeDigest picks an OpenSSL EVP digest or a zlib
 * CRC-32 behind one Digest interface. HashStream reads the stream in 1 KiB blocks and checks both
 * stop events before it feeds each block. The stream overload rewinds first and leaves the stream
 * open, while the path overload opens the file through OpenFile and closes it afterwards. The
 * named CalcFile* wrappers only fix the hash type.
 */
#include "src/common/ranger/file_hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

#include "src/common/ranger/file_util.h"

namespace ranger {

namespace {

constexpr size_t kBlockSize = 1024;

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // Each byte gives two digits, high nibble first: 0xA5 gives "a5".
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

bool StopAsked(const Options* options) {
  // A null options pointer means nothing can stop the computation.
  if (options == nullptr) return false;
  if (options->stop_event && options->stop_event->isSet()) return true;
  return options->user_stop_event != nullptr && options->user_stop_event->isSet();
}

class Digest {
 public:
  virtual ~Digest() = default;
  virtual void update(const unsigned char* data, size_t size) = 0;
  virtual std::string finish() = 0;
};

class EvpDigest : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) {
    // A failed init leaves ctx_ empty, which ok() reports, so MakeDigest returns null instead of a
    // digest that cannot run.
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void update(const unsigned char* data, size_t size) override {
    EVP_DigestUpdate(ctx_.get(), data, size);
  }
  std::string finish() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty string marks the failure, and HashStream turns it into CALCULATE_HASH_FAILED.
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return std::string();
    return Hex(md, len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

class Crc32Digest : public Digest {
 public:
  void update(const unsigned char* data, size_t size) override {
    value_ = crc32(value_, data, static_cast<uInt>(size));
  }
  std::string finish() override {
    char text[9];
    // The mask keeps the low 32 bits where uLong is wider, and %08lx pads to eight digits: 0x1f
    // gives "0000001f".
    std::snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(value_ & 0xFFFFFFFFul));
    return text;
  }

 private:
  // zlib gives the starting CRC when called with a null buffer.
  uLong value_ = crc32(0L, Z_NULL, 0);
};

std::unique_ptr<Digest> MakeDigest(int hash_type) {
  const EVP_MD* md = nullptr;
  switch (hash_type) {
    case 0: md = EVP_md5(); break;
    case 1: return std::make_unique<Crc32Digest>();
    case 2: md = EVP_sha1(); break;
    case 3: md = EVP_sha256(); break;
    // Any other type yields null, which HashStream reports as CALCULATE_HASH_FAILED.
    default: return nullptr;
  }
  auto digest = std::make_unique<EvpDigest>(md);
  if (!digest->ok()) return nullptr;
  return digest;
}

// The shared loop: read a block, check the stop events, feed the block.
Result HashStream(int hash_type, FILE* stream, const Options* options, std::string& out) {
  std::unique_ptr<Digest> digest = MakeDigest(hash_type);
  if (!digest) return CALCULATE_HASH_FAILED;
  unsigned char buffer[kBlockSize];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof(buffer), stream);
    if (n == 0) break;
    // The stop check follows each read, so an empty file finishes without looking at the events; a
    // stop gives CANCELED and leaves out untouched.
    if (StopAsked(options)) return CANCELED;
    digest->update(buffer, n);
  }
  std::string text = digest->finish();
  if (text.empty()) return CALCULATE_HASH_FAILED;
  // out is written only on success.
  out = std::move(text);
  return SUCCESSED;
}

}  // namespace

Result CalcFileHash(int hash_type, FILE* stream, const Options* options, std::string& out) {
  if (stream == nullptr) return CALCULATE_HASH_FAILED;
  if (hash_type < 0 || hash_type > 3) return CALCULATE_HASH_FAILED;
  // Rewinding makes the digest cover the whole file, whatever position the caller left.
  if (fseeko(stream, 0, SEEK_SET) != 0) return CALCULATE_HASH_FAILED;
  return HashStream(hash_type, stream, options, out);
}

Result CalcFileHash(int hash_type, const std::string& path, const Options* options, std::string& out) {
  // Checked before opening, so an unknown type never opens the file.
  if (hash_type < 0 || hash_type > 3) return CALCULATE_HASH_FAILED;
  FILE* file = OpenFile(path, "rb");
  if (file == nullptr) return CALCULATE_HASH_FAILED;
  Result result = HashStream(hash_type, file, options, out);
  // The file is closed on every result, CANCELED included.
  std::fclose(file);
  return result;
}

// Each wrapper fixes the type: 0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256.
Result CalcFileMd5(const std::string& path, const Options* options, std::string& out) {
  return CalcFileHash(0, path, options, out);
}
Result CalcFileMd5(FILE* stream, const Options* options, std::string& out) {
  return CalcFileHash(0, stream, options, out);
}
Result CalcFileCrc32(const std::string& path, const Options* options, std::string& out) {
  return CalcFileHash(1, path, options, out);
}
Result CalcFileCrc32(FILE* stream, const Options* options, std::string& out) {
  return CalcFileHash(1, stream, options, out);
}
Result CalcFileSha1(const std::string& path, const Options* options, std::string& out) {
  return CalcFileHash(2, path, options, out);
}
Result CalcFileSha1(FILE* stream, const Options* options, std::string& out) {
  return CalcFileHash(2, stream, options, out);
}
Result CalcFileSha256(const std::string& path, const Options* options, std::string& out) {
  return CalcFileHash(3, path, options, out);
}
Result CalcFileSha256(FILE* stream, const Options* options, std::string& out) {
  return CalcFileHash(3, stream, options, out);
}

}  // namespace ranger
