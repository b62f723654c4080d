// What the dialogs' feedback links and buttons ask of the feedback tool: open the messenger
// group's join link or the support page, each optionally with a diagnosis package and its
// summary on the clipboard. The process holds one set of actions; until the entry installs the
// feedback tool's, each action only logs that it was asked for.
#pragma once

#include <memory>
#include <string>

class IFeedbackActions {
 public:
  virtual ~IFeedbackActions() = default;
  virtual void OpenFeedbackLink(const std::string& link, bool collect_diagnosis) = 0;
  virtual void OpenSupportPage(bool collect_diagnosis) = 0;
};

// The feedback tool's actions (collection, clipboard, links); the entry installs them.
std::shared_ptr<IFeedbackActions> MakeFeedbackToolActions();

// The current actions; never null. Held by the caller for the call, so a replacement meanwhile
// does not pull them away.
std::shared_ptr<IFeedbackActions> FeedbackActions();
// Replaces the actions; nullptr restores the logging default.
void SetFeedbackActions(std::shared_ptr<IFeedbackActions> actions);
