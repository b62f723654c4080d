// Runs a piece of work so that an exception it throws ends only that work: the exception is
// logged as "<name>: <kind> failed: <what>" and goes no further.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

#include "src/common/base/app_logger.h"

namespace base {

template <class Fn>
void RunLogged(std::string_view name, std::string_view kind, Fn&& fn) {
  try {
    std::forward<Fn>(fn)();
  } catch (const std::exception& e) {
    APP_LOG("{}: {} failed: {}", name, kind, e.what());
  } catch (...) {
    APP_LOG("{}: {} failed with an unknown exception", name, kind);
  }
}

}  // namespace base
