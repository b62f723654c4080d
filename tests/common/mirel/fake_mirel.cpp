// A stand-in for the maker's device-id library. Behaviour from the environment:
//   FAKE_MIREL_A1       "ok" (default), "fail", or "fail-flag1" (fails only when flag is 1)
//   FAKE_MIREL_B        "ok" (default) or "fail"
//   FAKE_MIREL_LOG      file that every call is appended to
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void Record(const std::string& line) {
  if (const char* log = std::getenv("FAKE_MIREL_LOG")) std::ofstream(log, std::ios::app) << line << "\n";
}

std::string Env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v ? v : def;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t a1(const char* key, const char* zero, const char* e1,
                                                             const char* params, const char* e2, uint8_t flag) {
  Record(std::string("a1 key=") + key + " zero=" + (zero ? "set" : "null") + " e1=" + e1 + " params=" + params +
         " e2=" + e2 + " flag=" + std::to_string(flag));
  std::string mode = Env("FAKE_MIREL_A1", "ok");
  if (mode == "fail") return 1;
  if (mode == "fail-flag1" && flag == 1) return 2;
  return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t b(const char* key, char* out, int32_t size) {
  Record(std::string("b key=") + key + " size=" + std::to_string(size));
  if (Env("FAKE_MIREL_B", "ok") == "fail") return 1;
  std::strncpy(out, "mirel-device-0123456789", static_cast<size_t>(size) - 1);
  return 0;
}
