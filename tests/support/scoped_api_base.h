// PLAYNOOK_API_BASE set for one scope; the backend settings read it again at the start and at
// the end, so no later test sends its requests to this test's backend.
#pragma once

#include <optional>
#include <string>

#include "src/common/webclient/backend_settings.h"
#include "tests/support/scoped_env.h"

namespace test_support {

class ScopedApiBase {
 public:
  explicit ScopedApiBase(const std::string& base) {
    env_.emplace("PLAYNOOK_API_BASE", base.c_str());
    web_client::ResetApiBaseForTesting();
  }
  ~ScopedApiBase() {
    env_.reset();
    web_client::ResetApiBaseForTesting();
  }
  ScopedApiBase(const ScopedApiBase&) = delete;
  ScopedApiBase& operator=(const ScopedApiBase&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace test_support
