// Fonts, decoded images and per-renderer textures.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine/machine.h"
#include "platform/machine/win_path.h"
#include "platform/text/text.h"
#include "platform/ui_kit/kit_internal.h"
#include "platform/ui_kit/skin_archive.h"

namespace ui::internal {
namespace {

// Images larger than this are refused before decoding (pictures may come from outside).
constexpr std::uint64_t kMaxImageBytes = 16u << 20;
constexpr std::uint64_t kMaxImagePixels = 4096u * 4096u;

struct FontState {
  std::string path;
  // The font file mapped once: glyphs are read from memory, not with a seek and a read each
  // (a first paint of new text would wait on the file). Empty when it cannot be mapped.
  const void* data = nullptr;
  std::size_t size = 0;
  std::map<std::pair<int, bool>, TTF_Font*> fonts;
};

void MapFontFile(FontState& st) {
  const int fd = ::open(st.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info{};
  constexpr off_t kMaxFontBytes = 64 << 20;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kMaxFontBytes) {
    void* p = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      st.data = p;
      st.size = static_cast<std::size_t>(info.st_size);
    }
  }
  ::close(fd);
}

void UnmapFontFile(FontState& st) {
  if (st.data) ::munmap(const_cast<void*>(st.data), st.size);
  st.data = nullptr;
  st.size = 0;
}

FontState& Fonts() {
  static FontState* state = new FontState;
  return *state;
}

struct ImageEntry {
  SDL_Surface* surface = nullptr;
  std::int64_t mtime = 0;  // files: reloaded when they change
  std::int64_t size = 0;
};

// The decoded images; guarded by ImagesMutex() (decoding runs without it).
std::map<std::string, ImageEntry>& Images() {
  static auto* images = new std::map<std::string, ImageEntry>;
  return *images;
}

std::mutex& ImagesMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// The images being decoded now, by key; guarded by ImagesMutex(). Whoever wants one of them
// waits for that decode (bounded work of this process: the image's size is capped) instead of
// decoding the same image a second time beside it.
std::set<std::string>& Decoding() {
  static auto* keys = new std::set<std::string>;
  return *keys;
}

std::condition_variable& DecodeDone() {
  static auto* done = new std::condition_variable;
  return *done;
}

std::atomic<int> g_image_decodes{0};

// The cached surface of `key` when `current` accepts it; else nullptr, and `key` is this
// caller's to decode (after another caller's decode of it has ended).
SDL_Surface* CachedOrClaim(const std::string& key, const std::function<bool(const ImageEntry&)>& current) {
  std::unique_lock lock(ImagesMutex());
  for (;;) {
    auto it = Images().find(key);
    if (it != Images().end() && current(it->second)) return it->second.surface;
    if (Decoding().insert(key).second) return nullptr;
    DecodeDone().wait(lock);
  }
}

// A claimed key, given up when the decode ends however it ends.
class DecodeClaim {
 public:
  explicit DecodeClaim(std::string key) : key_(std::move(key)) { ++g_image_decodes; }
  ~DecodeClaim() {
    {
      std::lock_guard lock(ImagesMutex());
      Decoding().erase(key_);
    }
    DecodeDone().notify_all();
  }
  DecodeClaim(const DecodeClaim&) = delete;
  DecodeClaim& operator=(const DecodeClaim&) = delete;

 private:
  std::string key_;
};

// Keeps `decoded` under `key` unless another thread got there first; returns the kept surface.
SDL_Surface* Keep(const std::string& key, ImageEntry decoded) {
  std::lock_guard lock(ImagesMutex());
  auto [it, inserted] = Images().try_emplace(key, decoded);
  if (!inserted) {
    if (it->second.mtime == decoded.mtime && it->second.size == decoded.size) {
      SDL_FreeSurface(decoded.surface);
      return it->second.surface;
    }
    // A newer version of the file: the old surface stays alive for the textures made from it
    // and is freed with the cache.
    Images()[key + "#" + std::to_string(Images().size())] = it->second;
    it->second = decoded;
  }
  return decoded.surface;
}

// A picture file no larger than kMaxImageBytes, whole.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<std::uint64_t>(size) > kMaxImageBytes) return false;
  out->resize(static_cast<size_t>(size));
  in.seekg(0);
  return static_cast<bool>(in.read(out->data(), size));
}

std::uint32_t BigEndian32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Refuses PNGs whose header announces a huge picture.
bool PlausibleSize(const std::string& bytes) {
  if (bytes.size() > kMaxImageBytes) return false;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 24 && std::memcmp(bytes.data(), kPng, 8) == 0) {
    auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::uint64_t w = BigEndian32(p + 16), h = BigEndian32(p + 20);
    if (w * h > kMaxImagePixels) return false;
  }
  return true;
}

// Native path of an absolute image name, or empty when the name is a skin member.
std::string NativePathOf(std::wstring_view name) {
  if (platform::machine::winpath::IsAbsolute(name)) return platform::machine::ToNativePath(std::wstring(name)).string();
  if (!name.empty() && name.front() == L'/') return platform::text::WideToUtf8(name);
  return {};
}

}  // namespace

bool LoadFontFile(const std::string& path, std::string* error) {
  FontState& st = Fonts();
  if (!st.path.empty()) return true;
  st.path = path;
  MapFontFile(st);
  if (!GetFont(14, false)) {
    *error = "cannot open font " + path + ": " + TTF_GetError();
    UnmapFontFile(st);
    st.path.clear();
    return false;
  }
  return true;
}

TTF_Font* GetFont(int px, bool bold) {
  FontState& st = Fonts();
  if (st.path.empty()) return nullptr;
  if (px < 1) px = 1;
  auto key = std::make_pair(px, bold);
  auto it = st.fonts.find(key);
  if (it != st.fonts.end()) return it->second;
  // Sizes are pixels: at 72 dpi a point is a pixel.
  TTF_Font* font = st.data ? TTF_OpenFontIndexDPIRW(SDL_RWFromConstMem(st.data, static_cast<int>(st.size)), 1, px, 0,
                                                   72, 72)
                           : TTF_OpenFontIndexDPI(st.path.c_str(), px, 0, 72, 72);
  if (!font) return nullptr;
  if (bold) TTF_SetFontStyle(font, TTF_STYLE_BOLD);
  TTF_SetFontHinting(font, TTF_HINTING_LIGHT);
  st.fonts[key] = font;
  return font;
}

void UnloadFonts() {
  FontState& st = Fonts();
  for (auto& [key, font] : st.fonts) TTF_CloseFont(font);
  st.fonts.clear();
  UnmapFontFile(st);
  st.path.clear();
}

SDL_Surface* DecodeImage(const std::string& bytes) {
  if (bytes.empty() || !PlausibleSize(bytes)) return nullptr;
  SDL_RWops* rw = SDL_RWFromConstMem(bytes.data(), static_cast<int>(bytes.size()));
  SDL_Surface* raw = IMG_Load_RW(rw, 1);
  if (!raw) return nullptr;
  if (std::uint64_t(raw->w) * std::uint64_t(raw->h) > kMaxImagePixels) {
    SDL_FreeSurface(raw);
    return nullptr;
  }
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(raw);
  if (argb) SDL_SetSurfaceBlendMode(argb, SDL_BLENDMODE_BLEND);
  return argb;
}

SDL_Surface* LoadImage(std::wstring_view name) {
  if (name.empty()) return nullptr;
  std::string native = NativePathOf(name);
  if (native.empty()) {
    std::string key = "skin:" + platform::text::WideToUtf8(platform::text::ToLower(name));
    if (SDL_Surface* cached = CachedOrClaim(key, [](const ImageEntry&) { return true; })) return cached;
    DecodeClaim claim(key);
    auto bytes = ReadSkinResource(platform::text::WideToUtf8(name));
    if (!bytes) return nullptr;  // not cached: a skin may be loaded later
    SDL_Surface* s = DecodeImage(*bytes);
    return s ? Keep(key, ImageEntry{s, 0, 0}) : nullptr;
  }
  struct stat st{};
  if (::stat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::string key = "file:" + native;
  const std::int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  const auto current = [&](const ImageEntry& e) { return e.mtime == mtime && e.size == st.st_size; };
  if (SDL_Surface* cached = CachedOrClaim(key, current)) return cached;
  DecodeClaim claim(key);
  std::string bytes;
  if (!ReadFile(native, &bytes)) return nullptr;
  SDL_Surface* s = DecodeImage(bytes);
  return s ? Keep(key, ImageEntry{s, mtime, st.st_size}) : nullptr;
}

int ImageDecodesForTesting() { return g_image_decodes.load(); }

void UnloadImages() {
  std::lock_guard lock(ImagesMutex());
  for (auto& [key, entry] : Images()) SDL_FreeSurface(entry.surface);
  Images().clear();
}

SDL_Texture* TextureCache::Image(SDL_Surface* surface) {
  auto it = images_.find(surface);
  if (it != images_.end()) return it->second;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer_, surface);
  if (t) SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  images_[surface] = t;
  return t;
}

SDL_Texture* TextureCache::Text(TTF_Font* font, const std::string& utf8, std::uint32_t rgb, int* w, int* h) {
  auto key = std::make_tuple(font, rgb, utf8);
  auto it = texts_.find(key);
  if (it != texts_.end()) {
    *w = it->second.w;
    *h = it->second.h;
    return it->second.texture;
  }
  if (texts_.size() > 512) {
    for (auto& [k, e] : texts_) SDL_DestroyTexture(e.texture);
    texts_.clear();
  }
  SDL_Color color{static_cast<Uint8>(rgb >> 16), static_cast<Uint8>(rgb >> 8), static_cast<Uint8>(rgb), 255};
  SDL_Surface* s = TTF_RenderUTF8_Blended(font, utf8.c_str(), color);
  if (!s) return nullptr;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer_, s);
  *w = s->w;
  *h = s->h;
  SDL_FreeSurface(s);
  if (!t) return nullptr;
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  texts_[key] = TextEntry{t, *w, *h};
  return t;
}

void TextureCache::Clear() {
  for (auto& [s, t] : images_)
    if (t) SDL_DestroyTexture(t);
  images_.clear();
  for (auto& [k, e] : texts_) SDL_DestroyTexture(e.texture);
  texts_.clear();
}

}  // namespace ui::internal
