// Settings of one segmented download, and the diagnostic text channel.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "src/common/ranger/event.h"
#include "src/common/ranger/result.h"

namespace ranger {

using ResultFunctor = std::function<void(Result)>;
using ProgressFunctor = std::function<void(int64_t total, int64_t downloaded)>;
using SpeedFunctor = std::function<void(int64_t bytes)>;
using VerboseFunctor = std::function<void(const std::string&)>;

struct Options {
  bool redirect_url_check = true;
  bool content_md5_check = false;
  bool use_head_method = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 20 * 1024 * 1024;
  int32_t max_speed = -1;
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  int32_t tmp_file_expired_time = -1;
  int32_t fetch_file_info_retry = 1;
  int32_t network_conn_timeout = 3000;
  int32_t slice_max_failed_times = 3;
  int32_t slice_policy = 0;        // 0 automatic, 1 fixed slice size, 2 fixed slice count
  int64_t slice_policy_value = 0;  // bytes (policy 1) or count (policy 2)
  int32_t hash_policy = 0;         // 0 verify when a digest is known, 1 only for unknown sizes
  int32_t hash_type = 0;           // 0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256
  std::string hash_value;          // expected digest, hexadecimal
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;
  // Set whenever no download runs and when a stop is asked. Each download gets its own.
  std::shared_ptr<Event> stop_event = std::make_shared<Event>(true);
  // The caller's stop event (not owned; must outlive the downloads that use it).
  Event* user_stop_event = nullptr;
  std::string url;               // UTF-8
  std::string target_file_path;  // native path, UTF-8
  std::map<std::string, std::string> http_headers;
  std::string proxy;
  int32_t uncompleted_slice_save_policy = 0;
  // Most bytes the file may have (the size the caller was told), -1 for no bound. A larger
  // announced size fails at once; a body of unknown size is not written past it.
  int64_t max_file_size = -1;
};

// Formats a diagnostic text and hands it to options->verbose_functor (when set). An exception of
// the callback reaches the caller.
void OutputVerbose(const Options* options, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// The same for the end steps and destructors: an exception of the callback is dropped.
void OutputVerboseNoThrow(const Options* options, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

}  // namespace ranger
