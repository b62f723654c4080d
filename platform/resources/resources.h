// Embedded resources: files compiled into the binary (see pn_embed_resources in CMake),
// looked up by type and id as FindResource/LoadResource would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace platform::resources {

struct EmbeddedResource {
  const char* type;
  const char* id;
  const unsigned char* begin;
  const unsigned char* end;
};

// Registers a table at static-initialisation time (generated code uses it).
class ResourceRegistrar {
 public:
  ResourceRegistrar(const EmbeddedResource* table, std::size_t count);
};

// The bytes of a resource; nullopt when no resource of that type and id exists.
// An empty resource is found and has size 0: callers decide whether that is a failure.
std::optional<std::span<const std::uint8_t>> FindResource(std::string_view type, std::string_view id);

// Tests: register or hide a resource at run time (pass nullopt to hide), and bring back what
// the binary embeds (or nothing) for it.
void OverrideResourceForTesting(std::string_view type, std::string_view id,
                                std::optional<std::string> bytes);
void RestoreResourceForTesting(std::string_view type, std::string_view id);

// An override for one scope.
class ScopedResourceOverride {
 public:
  ScopedResourceOverride(std::string type, std::string id, std::optional<std::string> bytes)
      : type_(std::move(type)), id_(std::move(id)) {
    OverrideResourceForTesting(type_, id_, std::move(bytes));
  }
  ~ScopedResourceOverride() { RestoreResourceForTesting(type_, id_); }
  ScopedResourceOverride(const ScopedResourceOverride&) = delete;
  ScopedResourceOverride& operator=(const ScopedResourceOverride&) = delete;

 private:
  std::string type_, id_;
};

}  // namespace platform::resources
