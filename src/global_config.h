// The installer's single configuration object, in two parts:
// - the option values (InstallerOptions): the install-source record, the 31 command-line
//   options, the flag word and the install-source text. Init fills them on the main thread
//   before any other installer thread exists; from then on they are read-only, so every thread
//   reads them without a lock.
// - the install session (InstallSession, src/install_session.h): what changes while other
//   threads run; atomics and locked accessors.
// It also answers the store-state queries, each computed once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cmdline/option_parser.h"
#include "src/install_config.h"
#include "src/install_session.h"

// Flag-word bits.
inline constexpr std::uint32_t kFlagRequestEnvTest = 1u << 0;     // check-environment
inline constexpr std::uint32_t kFlagRelateEngine = 1u << 1;       // install-product-type: engine only
inline constexpr std::uint32_t kFlagShowProgress = 1u << 2;       // app-install-mode 1
inline constexpr std::uint32_t kFlagCancelInstallOnQuit = 1u << 3;  // only from ctrl_code

// The option values: final after GlobalConfig::Init.
struct InstallerOptions {
  InstallConfig install_config;
  std::uint32_t flags = 0;  // the flag word: kFlag* bits
  int continue_count = 0;
  int from = 0;
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  bool use_outer_resource = false;
  std::uint64_t parent_installer_window = 0;
  std::optional<int> window_top;
  std::optional<int> window_left;
  std::wstring install_directory_option;
  std::wstring download_directory_option;
  std::string sdk_product;
  int install_ui = 0;
  int engine_type = 0;
  int install_action = 0;
  int install_by_sdk = 0;
  std::string rid;
  int report_disk_strategy = -1;
  std::string window_config;
  bool app_detail_wanted = false;
  // The install-source text (after the merge) and its copy.
  std::string install_source_text;
  std::string install_source_copy;

  bool HasFlag(std::uint32_t bit) const { return (flags & bit) != 0; }
};

// The pieces other modules plug in; each one unset means "skip".
struct GlobalConfigHooks {
  // The backend's install source for a source id; an empty text when it has none.
  std::function<std::string(const std::string& source_id)> request_install_source;

  // The auto-continue task: its count and installer_param, or nothing when there is none.
  struct ContinueTask {
    int count = 0;
    std::string installer_param;
  };
  std::function<std::optional<ContinueTask>()> read_continue_task;
  // Removes the task (and its Run value) after it was taken.
  std::function<void(const std::string& installer_param, int count)> remove_continue_task;
  // The auto-continue event: action, result, installer_param, count, extra code.
  std::function<void(int, int, const std::string&, int, int)> report_auto_continue;

  // Chooses the default install, data and component directories into the session.
  std::function<void(const InstallerOptions&, InstallSession&)> init_default_directory;
};

class GlobalConfig {
 public:
  // Registers the 31 options and parses `argv` (program first). Bad options are skipped.
  explicit GlobalConfig(const std::vector<std::wstring>& argv);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // The process-wide configuration, built from the process's own command line on first use.
  static GlobalConfig& GetInstance();

  // Process-wide hooks (set before Init). Tests may pass their own to one object.
  static GlobalConfigHooks& Hooks();
  void SetHooksForTesting(GlobalConfigHooks hooks) { hooks_ = std::move(hooks); }

  // Install source, command line, directories, rid; writes ChannelId and InstallSource when
  // the store is not installed. Always true.
  bool Init();
  void ParseCmd();
  bool InitInstallConfig();
  void ReadInstallConfig();

  const InstallerOptions& options() const { return options_; }
  InstallSession& session() { return session_; }
  const InstallSession& session() const { return session_; }
  // The session for a background job that fills it: the job holds it as long as it runs.
  std::shared_ptr<InstallSession> shared_session() const { return shared_session_; }
  // The install source's values with what the window changed applied: the option boxes once the
  // user ticked them (desktop link, start-menu link, the store's auto start) and the app taken
  // over at run time (app id, display name, app type, pseudo-protocol).
  InstallConfig EffectiveInstallConfig() const;
  const platform::cmdline::OptionParser& option_parser() const { return option_parser_; }

  // Tests: the option values of an object that already ran Init.
  InstallerOptions& MutableOptionsForTesting() { return options_; }

  // The values the window may take over at run time (the session's, else the install source's);
  // any thread.
  std::string AppId() const;
  std::string DisplayName() const;
  int AppType() const;
  std::string ClientPseudoProtocol() const;

  // Store state, computed once per object.
  // Answered once per process; tests that install in between forget the answers.
  bool IsStoreInstalled();
  bool IsStoreFullyInstalled();
  bool IsStoreInstalledNotFully();
  void ResetProductChecksForTesting();

  bool IsAppInstall() const;
  bool IsSdkSource() const;

  // The experiment id, under the configuration mutex (kept in the session).
  std::string GetExpId() const { return session_.GetExpId(); }

  // The installer's own file version ("1.0.0.0" when unavailable).
  static std::string GetInstallerVersion();

 private:
  void SetInstallSource(std::string text);  // text and copy

  GlobalConfigHooks& hooks() { return hooks_ ? *hooks_ : Hooks(); }

  platform::cmdline::OptionParser option_parser_;
  InstallerOptions options_;
  const std::shared_ptr<InstallSession> shared_session_ = std::make_shared<InstallSession>();
  InstallSession& session_ = *shared_session_;
  std::optional<GlobalConfigHooks> hooks_;

  struct ProductChecks {
    std::mutex mutex;
    std::optional<bool> installed, fully, not_fully;
  };
  bool Remembered(std::optional<bool> ProductChecks::*answer, const std::function<bool()>& compute);
  ProductChecks checks_;
};
