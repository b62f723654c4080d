#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/common/ipc/ipc_quality_monitor.h"

namespace {

using nlohmann::json;

struct FakeStore {
  std::map<std::wstring, std::string> values;
  ipc::IpcStatStore Store() {
    ipc::IpcStatStore s;
    s.read = [this](const std::wstring& n) -> std::optional<std::string> {
      auto it = values.find(n);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    s.remove = [this](const std::wstring& n) { values.erase(n); };
    s.write = [this](const std::wstring& n, const std::string& t) { values[n] = t; };
    return s;
  }
};

TEST(QualityMonitorTest, MergesStoredReceiveFigures) {
  FakeStore fake;
  fake.values[L"ipc_recv_analysis"] =
      R"([[{"from":1,"msg_id":2,"to":3},{"avg_cost":100,"total":1}],[{"from":1,"msg_id":2,"to":3},{"avg_cost":7,"total":9}]])";
  ipc::IpcQualityMonitor m(fake.Store());
  for (int i = 0; i < 3; ++i) m.CountRecv({1, 3, 2}, 1000, 1020);  // cost 20 each
  m.SaveRecvStats();
  json stored = json::parse(fake.values.at(L"ipc_recv_analysis"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], json::parse(R"({"from":1,"msg_id":2,"to":3})"));
  EXPECT_EQ(stored[0][1], json::parse(R"({"avg_cost":40,"total":4})"));  // the first stored entry won
}

TEST(QualityMonitorTest, StoredTextThatIsNotFiguresIsReplaced) {
  for (const char* stored : {"DEFAULT_VALUE", "[1,2]", "{}", R"([[{"from":1},{"total":1,"success":1}]])"}) {
    FakeStore fake;
    fake.values[L"ipc_send_analysis"] = stored;
    ipc::IpcQualityMonitor m(fake.Store());
    m.CountSend({10008, 20001, 80001}, true);
    m.CountSend({10008, 20001, 80001}, false);
    m.SaveSendStats();
    EXPECT_EQ(json::parse(fake.values.at(L"ipc_send_analysis")),
              json::parse(R"([[{"from":10008,"msg_id":80001,"to":20001},{"success":1,"total":2}]])"))
        << stored;
  }
}

TEST(QualityMonitorTest, EmptyRunWritesEmptyArraysAndZeroTotalsDoNotDivide) {
  FakeStore fake;
  fake.values[L"ipc_recv_analysis"] = R"([[{"from":1,"msg_id":2,"to":3},{"avg_cost":5,"total":0}]])";
  ipc::IpcQualityMonitor m(fake.Store());
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(fake.values.at(L"ipc_send_analysis"), "[]");
  EXPECT_EQ(fake.values.at(L"ipc_recv_analysis"), "[]");
}

TEST(QualityMonitorTest, MissingSendTimeCountsAsZeroCost) {
  ipc::IpcQualityMonitor m(ipc::IpcStatStore{});
  m.CountRecv({1, 2, 3}, 100, 200);
  m.CountRecv({1, 2, 3}, std::nullopt, 5000);
  auto s = m.recv_stats().at({1, 2, 3});
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.avg_cost, 50);
}

TEST(QualityMonitorTest, CountsFromManyThreads) {
  ipc::IpcQualityMonitor m(ipc::IpcStatStore{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        m.CountSend({t % 2, 1, i % 7}, i % 2 == 0);
        m.CountRecv({t % 2, 1, i % 7}, 0, 10);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t total = 0, success = 0, received = 0;
  for (const auto& [k, v] : m.send_stats()) total += v.total, success += v.success;
  for (const auto& [k, v] : m.recv_stats()) received += v.total;
  EXPECT_EQ(total, 16000u);
  EXPECT_EQ(success, 8000u);
  EXPECT_EQ(received, 16000u);
}

}  // namespace
