/*
 * Keeps one process-wide set of feedback actions behind a mutex. Readers get a shared copy, and a
 * replacement with null falls back to the logging actions.
 */
#include "src/wrapper/feedback_actions.h"

#include <mutex>
#include <utility>

#include "src/common/base/app_logger.h"
#include "src/tool/feedback.h"

namespace {

// Stands in until the feedback tool installs its actions.
class LoggingFeedbackActions : public IFeedbackActions {
 public:
  void OpenFeedbackLink(const std::string& link, bool collect_diagnosis) override {
    APP_LOG("feedback link asked for: {}, collect diagnosis {}; no feedback tool", link, collect_diagnosis);
  }
  void OpenSupportPage(bool collect_diagnosis) override {
    APP_LOG("support page asked for, collect diagnosis {}; no feedback tool", collect_diagnosis);
  }
};

class FeedbackToolActions : public IFeedbackActions {
 public:
  void OpenFeedbackLink(const std::string& link, bool collect_diagnosis) override {
    feedback::OpenFeedbackLink(link, collect_diagnosis);
  }
  void OpenSupportPage(bool collect_diagnosis) override { feedback::OpenSupportPage(collect_diagnosis); }
};

// Guards the shared_ptr slot, which both readers and SetFeedbackActions touch.
std::mutex g_mutex;

std::shared_ptr<IFeedbackActions>& Current() {
  // The slot is never destroyed and starts with the logging actions, so it is never empty.
  static auto* actions = new std::shared_ptr<IFeedbackActions>(std::make_shared<LoggingFeedbackActions>());
  return *actions;
}

}  // namespace

std::shared_ptr<IFeedbackActions> MakeFeedbackToolActions() { return std::make_shared<FeedbackToolActions>(); }

std::shared_ptr<IFeedbackActions> FeedbackActions() {
  std::lock_guard lock(g_mutex);
  // Returns a copy taken under the lock, so the caller keeps its own reference while it makes the
  // call.
  return Current();
}

void SetFeedbackActions(std::shared_ptr<IFeedbackActions> actions) {
  std::lock_guard lock(g_mutex);
  // A null argument installs fresh logging actions, which keeps FeedbackActions from ever
  // returning null.
  Current() = actions ? std::move(actions) : std::make_shared<LoggingFeedbackActions>();
}
