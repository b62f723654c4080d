/*
 * Maps absolute host paths under an optional test root and reads small files through that mapping;
 * the root pointer is shared state guarded by g_mu and swapped only by SetHostRootForTesting.
 */
#include "platform/host/host_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

namespace platform::host {
namespace {

std::mutex g_mu;
std::filesystem::path* g_root = nullptr;  // guarded by g_mu; null: the real host

}  // namespace

std::filesystem::path HostPath(std::string_view absolute) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_root) return std::filesystem::path(absolute);
  std::string_view rel = absolute;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return *g_root / rel;
}

std::optional<std::string> ReadHostFile(std::string_view absolute, size_t max_bytes) {
  int fd = ::open(HostPath(absolute).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // Reads 4096-byte blocks, so it may pass max_bytes by up to one block before the cut below.
  while (out.size() < max_bytes) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::optional<std::string> ReadHostLine(std::string_view absolute) {
  auto all = ReadHostFile(absolute, 64 * 1024);
  if (!all) return std::nullopt;
  size_t nl = all->find('\n');
  // An empty file, or one without a line break, gives its whole text (up to 64 KiB) rather than
  // nullopt.
  if (nl != std::string::npos) all->resize(nl);
  return all;
}

std::filesystem::path SetHostRootForTesting(const std::filesystem::path& root) {
  std::lock_guard<std::mutex> lock(g_mu);
  std::filesystem::path old = g_root ? *g_root : std::filesystem::path();
  delete g_root;
  g_root = root.empty() ? nullptr : new std::filesystem::path(root);
  return old;
}

}  // namespace platform::host
