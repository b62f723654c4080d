// A recording stand-in for the analytics SDK, for the reporting tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/common/base/multi_inst.h"
#include "src/common/report/reporter.h"

struct RecordedEvent {
  std::string name;
  EventParams params;
  Vintor::RequestPriority priority;
  std::thread::id thread;
};

class RecordingSdk : public cobblet_report::SdkApi {
 public:
  void InitSDK(const VintorConfig& config) override {
    std::lock_guard<std::mutex> lock(mu);
    init_count++;
    this->config = config;
  }
  void SetCommonParams(const EventParams& params) override {
    std::lock_guard<std::mutex> lock(mu);
    common = params;
  }
  void SetCommonParamGetters(const ParamGetters& g) override {
    std::lock_guard<std::mutex> lock(mu);
    getters = g;
  }
  void Report(const std::string& event, const EventParams& params, Vintor::RequestPriority priority) override {
    if (before_report) before_report(event);
    std::unique_lock<std::mutex> lock(mu);
    if (block_first && events.empty()) {
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !block_first; });
    }
    events.push_back({event, params, priority, std::this_thread::get_id()});
    cv.notify_all();
  }
  // Runs first in every Report, outside the lock; set before the SDK is in use.
  std::function<void(const std::string& event)> before_report;
  // Waits until n events arrived.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return events.size() >= n; });
  }
  std::vector<RecordedEvent> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  // The card events as "event card/element" lines, each with the listed extra keys it carries.
  std::vector<std::string> Trace(const std::vector<std::string>& extras = {}) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      std::string line = e.name + " " + e.params.at("card_id") + "/" + e.params.at("element_id");
      for (const auto& k : extras) {
        auto it = e.params.find(k);
        if (it != e.params.end()) line += " " + k + "=" + it->second;
      }
      out.push_back(line);
    }
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<RecordedEvent> events;
  int init_count = 0;
  VintorConfig config;
  EventParams common;
  ParamGetters getters;
  bool block_first = false;
  bool blocked = false;
};

// For a test's life: the product set up afresh (MultiInst of "Playnook") and a fresh
// RecordingSdk as the reporter's SDK. At the end the reporter gets its own SDK back and MultiInst
// is as the test found it: read again for the product it had, or not set up.
struct RecordedProduct {
  std::shared_ptr<RecordingSdk> sdk = std::make_shared<RecordingSdk>();
  RecordedProduct()
      : had_product_(MultiInst::GetInstance().initialised()), product_(MultiInst::GetInstance().product_name()) {
    MultiInst::GetInstance().ResetForTesting();
    MultiInst::GetInstance().Init(L"Playnook");
    cobblet_report::Reporter::SetSdkForTesting(sdk);
    cobblet_report::Reporter::Instance().ResetForTesting();
  }
  ~RecordedProduct() {
    cobblet_report::Reporter::SetSdkForTesting(nullptr);
    cobblet_report::Reporter::Instance().ResetForTesting();
    MultiInst::GetInstance().ResetForTesting();
    if (had_product_) MultiInst::GetInstance().Init(product_);
  }
  RecordedProduct(const RecordedProduct&) = delete;
  RecordedProduct& operator=(const RecordedProduct&) = delete;

 private:
  const bool had_product_;
  const std::wstring product_;
};
