/*
 * Keeps one process-wide Environment made of a scoped machine, a temp directory, the backend
 * options and the running backend. RunAllTests builds it, starts a TLS backend whose data,
 * certificates and uploads live under the temp directory, exports its CA file and HTTPS base
 * through environment variables, clears proxy variables and starts the log, all before any test
 * runs. StopBackend saves the port and certificates into the options so that RestartBackend serves
 * the same port under the same CA.
 */
#include "tests/common/feedback/tls_backend_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "src/common/base/app_logger.h"
#include "tests/support/scoped_machine.h"

namespace feedback_test {
namespace {

struct Environment {
  test_support::ScopedMachine machine;
  test_support::TempDir temp;
  devbackend::BackendOptions options;
  std::unique_ptr<devbackend::Backend> backend;
};

// Null until RunAllTests sets it; the helpers dereference it without checking, so they work only
// while the tests run.
Environment* g_env = nullptr;

}  // namespace

devbackend::Backend& SharedBackend() { return *g_env->backend; }

void StopBackend() {
  // Saved before Stop so the new backend keeps the exported base URL and CA file valid.
  g_env->options.https_port = g_env->backend->https_port();
  g_env->options.certificates = g_env->backend->certificates();
  g_env->backend->Stop();
}

void RestartBackend() {
  g_env->backend = std::make_unique<devbackend::Backend>(g_env->options);
  g_env->backend->Start();
}

int RunAllTests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  g_env = new Environment;
  g_env->options.data_dir = g_env->temp.path() / "data";
  std::filesystem::create_directories(g_env->options.data_dir);
  g_env->options.tls = true;
  g_env->options.tls_dir = g_env->temp.path() / "tls";
  g_env->options.upload_dir = g_env->temp.path() / "uploads";
  g_env->backend = std::make_unique<devbackend::Backend>(g_env->options);
  g_env->backend->Start();
  setenv("PLAYNOOK_CA_FILE", g_env->backend->certificates()->ca_file.c_str(), 1);
  setenv("PLAYNOOK_API_BASE", g_env->backend->https_base().c_str(), 1);
  // Unset so requests go straight to the local backend, not through a proxy from the caller's
  // environment.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  AppLogger::GetInstance().Start("cobblet_install", std::ios_base::app);
  const int result = RUN_ALL_TESTS();
  AppLogger::GetInstance().Stop();
  g_env->backend->Stop();
  delete g_env;
  return result;
}

}  // namespace feedback_test
