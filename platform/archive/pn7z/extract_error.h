// The outcome of one step of an extraction: nothing, or the archive tool's error code and
// message (codes in pn7z_api.h).
#pragma once

#include <optional>
#include <string>

namespace pn7z {

struct ExtractError {
  int code = 0;
  std::string message;
};

using MaybeError = std::optional<ExtractError>;

}  // namespace pn7z
