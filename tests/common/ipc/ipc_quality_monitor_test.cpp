/*
 * Tests IpcQualityMonitor, which counts sent and received packets per key of from, to and msg_id.
 * On save, it merges those counts with the figures already stored under ipc_send_analysis and
 * ipc_recv_analysis. Most tests inject an IpcStatStore whose read, write and remove lambdas work
 * on an in-memory map. The merge table and the key-bound test use the monitor's default store
 * instead; the helpers SetStored and Stored reach that store in the current user's registry under
 * kProductKey. Those registry tests delete their value at their end, so the next test starts
 * without one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "src/common/base/multi_inst.h"
#include "src/common/ipc/ipc_quality_monitor.h"
#include "tests/src/log_capture.h"

namespace {

using nlohmann::json;

// A machine root of the binary's own, its log, and the product key that keeps the statistics.
class StatisticsEnvironment : public test_log::Environment {
 public:
  // Base log setup runs before MultiInst is initialised with the product name that also appears in
  // kProductKey.
  void SetUp() override {
    test_log::Environment::SetUp();
    MultiInst::GetInstance().Init(L"Playnook");
  }
};
// Registering at namespace scope lets gtest take ownership of the environment and run it before
// any test. The pointer only forces the registration.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new StatisticsEnvironment);

// The saturation point for totals and successes in the edge-case rows.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const wchar_t kProductKey[] = L"SOFTWARE\\Morvane\\Playnook";

// The stored value in the user's hive of the test's machine (nullopt deletes it).
void SetStored(const wchar_t* name, const std::optional<std::string>& text) {
  namespace reg = platform::registry;
  reg::Key key;
  // CreateKey opens the key or creates it, so a clean machine works too. An ASSERT inside this
  // void helper returns only from the helper, not from the test.
  ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, kProductKey, reg::kKeyAllAccess, &key), reg::Status::kSuccess);
  if (text) {
    ASSERT_EQ(key.SetString(name, platform::text::Utf8ToWide(*text)), reg::Status::kSuccess);
  } else {
    // A value that is already absent is fine here, so DeleteValue's result is not checked.
    key.DeleteValue(name);
  }
}

// Returns JSON null when the key or value is missing, so a test can compare against an expected
// null. Stored text that is not JSON makes json::parse throw.
json Stored(const wchar_t* name) {
  namespace reg = platform::registry;
  reg::Key key;
  std::wstring text;
  if (reg::OpenKey(reg::Root::kCurrentUser, kProductKey, reg::kKeyRead, &key) != reg::Status::kSuccess ||
      key.ReadString(name, &text) != reg::Status::kSuccess) {
    return nullptr;
  }
  return json::parse(platform::text::WideToUtf8(text));
}

// One stored entry is a two-element array: the key object, then its figures. Passing nullptr as
// figures and taking [0] yields just the key.
json Entry(int from, int to, int msg_id, const json& figures) {
  return json::array({{{"from", from}, {"msg_id", msg_id}, {"to", to}}, figures});
}

// The lambdas capture this, so a FakeStore must outlive every monitor that holds its store.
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

// Two stored entries share one key, and the merge uses only the first (total 1, average 100).
// Three receives at cost 20 then give (100*1 + 20*3) / 4 = 40 with total 4. Using the second entry
// would have given (7*9 + 60) / 12 = 10.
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

// Stored text that is not JSON, not an array of entries, or whose entry lacks a full key is
// discarded. Only this run's counts are written: two sends, one of them successful.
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

// A stored entry with total 0 is dropped rather than averaged, so nothing divides by zero. With
// nothing counted, both saves write an empty array, even for the send value that was never stored.
TEST(QualityMonitorTest, EmptyRunWritesEmptyArraysAndZeroTotalsDoNotDivide) {
  FakeStore fake;
  fake.values[L"ipc_recv_analysis"] = R"([[{"from":1,"msg_id":2,"to":3},{"avg_cost":5,"total":0}]])";
  ipc::IpcQualityMonitor m(fake.Store());
  m.SaveSendStats();
  m.SaveRecvStats();
  EXPECT_EQ(fake.values.at(L"ipc_send_analysis"), "[]");
  EXPECT_EQ(fake.values.at(L"ipc_recv_analysis"), "[]");
}

// Stored figures at the edge of their range, or damaged, merged through the user's real hive.
struct MergeCase {
  const char* name;
  const wchar_t* value;
  std::optional<std::string> stored;  // nullopt: no stored value
  // Runs on the monitor before the save.
  std::function<void(ipc::IpcQualityMonitor&)> count;
  json expected;
  std::string logged;  // a line the save writes, when not empty
};

// Makes gtest print the row's name for a failing parameter instead of a byte dump.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class StoredFigures : public ::testing::TestWithParam<MergeCase> {};

// Presets the value, marks the log so only lines from this save are searched, counts, saves the
// value the row names, and reads the registry back. The value is removed afterwards.
TEST_P(StoredFigures, MergeNeitherFaultsNorWraps) {
  const MergeCase& c = GetParam();
  SetStored(c.value, c.stored);
  const std::size_t mark = test_log::Mark();
  ipc::IpcQualityMonitor m;  // the registry store
  c.count(m);
  // Comparing against a std::wstring compares the text, not the pointers.
  if (c.value == std::wstring(L"ipc_send_analysis")) {
    m.SaveSendStats();
  } else {
    m.SaveRecvStats();
  }
  EXPECT_EQ(Stored(c.value), c.expected);
  if (!c.logged.empty()) {
    EXPECT_TRUE(test_log::Logged(mark, c.logged));
  }
  SetStored(c.value, std::nullopt);
}

std::string Text(const json& j) { return j.dump(); }

// Well over the bound of a stored value, yet valid statistics.
std::string OversizedStored() {
  json j = json::array();
  // Entries are added a thousand at a time until the dump exceeds kMaxStoredText, so the text
  // passes the bound by at most one batch. Every entry has success equal to total, so only the
  // length can make it unacceptable.
  for (int i = 0; j.dump().size() <= ipc::IpcQualityMonitor::kMaxStoredText; i += 1000) {
    for (int k = i; k < i + 1000; ++k) j.push_back(Entry(1, 2, k, {{"success", 1}, {"total", 1}}));
  }
  return j.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoredFigures,
    ::testing::Values(
        // ((2^64-1) * 1000 + 10) / 2^64 = 999.99...; the total stays at its maximum.
        MergeCase{"recv_total_at_max_plus_one", L"ipc_recv_analysis",
                  Text(json::array({Entry(1, 3, 2, {{"avg_cost", 1000}, {"total", kMax}})})),
                  [](ipc::IpcQualityMonitor& m) { m.CountRecv({1, 3, 2}, 100, 110); },
                  json::array({Entry(1, 3, 2, {{"avg_cost", 999}, {"total", kMax}})}), ""},
        MergeCase{"send_totals_at_max_plus_one", L"ipc_send_analysis",
                  Text(json::array({Entry(1, 3, 2, {{"success", kMax - 1}, {"total", kMax}})})),
                  [](ipc::IpcQualityMonitor& m) {
                    // Stored success is kMax - 1 and total is kMax. Two more successes would pass
                    // the top, so both figures stop at kMax instead of wrapping to small numbers.
                    m.CountSend({1, 3, 2}, true);
                    m.CountSend({1, 3, 2}, true);
                  },
                  json::array({Entry(1, 3, 2, {{"success", kMax}, {"total", kMax}})}), ""},
        MergeCase{"recv_send_time_after_now", L"ipc_recv_analysis", std::nullopt,
                  [](ipc::IpcQualityMonitor& m) {
                    // A send time of 5000 after the receive time of 1000 counts as cost 0, not a
                    // wrapped huge value. With the next cost of 100, the average is (0 + 100) / 2
                    // = 50.
                    m.CountRecv({1, 3, 2}, 5000, 1000);
                    m.CountRecv({1, 3, 2}, 1000, 1100);
                  },
                  json::array({Entry(1, 3, 2, {{"avg_cost", 50}, {"total", 2}})}), ""},
        MergeCase{"recv_damaged_entries_dropped", L"ipc_recv_analysis",
                  Text(json::array({Entry(1, 3, 2, {{"avg_cost", 10}, {"total", 1}}),
                                    Entry(1, 3, 4, {{"avg_cost", 10}, {"total", -1}}),
                                    Entry(1, 3, 5, {{"avg_cost", 10}, {"total", 1e30}}),
                                    Entry(1, 3, 6, {{"avg_cost", -5}, {"total", 2}}),
                                    Entry(1, 3, 7, {{"avg_cost", 5}, {"total", 0}}),
                                    json::array({{{"from", 1LL << 40}, {"msg_id", 8}, {"to", 3}},
                                                 {{"avg_cost", 5}, {"total", 3}}})})),
                  [](ipc::IpcQualityMonitor& m) { m.CountRecv({1, 3, 2}, 100, 130); },
                  json::array({Entry(1, 3, 2, {{"avg_cost", 20}, {"total", 2}})}),
                  "ipc_recv_analysis: 5 damaged stored entries dropped"},
        MergeCase{"send_more_successes_than_sends_dropped", L"ipc_send_analysis",
                  Text(json::array({Entry(1, 3, 2, {{"success", 3}, {"total", 2}}),
                                    Entry(1, 3, 4, {{"success", 1}, {"total", 2}})})),
                  [](ipc::IpcQualityMonitor&) {},
                  json::array({Entry(1, 3, 4, {{"success", 1}, {"total", 2}})}),
                  "ipc_send_analysis: 1 damaged stored entries dropped"},
        MergeCase{"send_oversized_value_dropped", L"ipc_send_analysis", OversizedStored(),
                  [](ipc::IpcQualityMonitor& m) { m.CountSend({1, 3, 2}, false); },
                  json::array({Entry(1, 3, 2, {{"success", 0}, {"total", 1}})}),
                  "ipc_send_analysis: stored value of "}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that sends from many roles or ids: the process counts and the save keeps at most the
// bound, the keys with the largest totals, and one line counts what was left out.
TEST(QualityMonitorTest, KeysAreBounded) {
  // The bound caps both the keys held in memory and the entries written.
  constexpr std::size_t kBound = ipc::IpcQualityMonitor::kMaxStatKeys;
  constexpr int kMany = 600;
  json stored = json::array();
  // 600 stored keys with totals 1000 to 1599, each heavier than any key this run counts once.
  for (int i = 0; i < kMany; ++i) stored.push_back(Entry(2, 10008, i, {{"avg_cost", 7}, {"total", 1000 + i}}));
  SetStored(L"ipc_recv_analysis", stored.dump());
  const std::size_t mark = test_log::Mark();
  ipc::IpcQualityMonitor m;
  // The heavy key is counted first with 5000 packets, so it holds a slot before the bound fills.
  for (int i = 0; i < 5000; ++i) m.CountRecv({40001, 10008, 50003}, 0, 0);
  // Only kBound - 1 of these 600 one-packet keys fit beside the heavy key. Packets under the rest
  // are counted under no key, which the last part of the log line reports.
  for (int i = 0; i < kMany; ++i) m.CountRecv({3, 10008, i}, 0, 0);
  EXPECT_EQ(m.recv_stats().size(), kBound);
  m.SaveRecvStats();

  const json saved = Stored(L"ipc_recv_analysis");
  ASSERT_EQ(saved.size(), kBound);
  // Kept: the heavy key of the process and the stored keys with the largest totals.
  std::set<json> keys;
  for (const json& e : saved) keys.insert(e[0]);
  EXPECT_TRUE(keys.count(Entry(40001, 10008, 50003, nullptr)[0]));
  // The merge sees the heavy key, the 600 stored keys and kBound - 1 light keys, and keeps the
  // kBound largest totals. That is 5000 first, then the stored keys from first_kept upward, since
  // each light key has total 1. If the bound were 256, first_kept would be 600 - 255 = 345.
  const int first_kept = kMany - static_cast<int>(kBound - 1);
  for (int i = first_kept; i < kMany; ++i) EXPECT_TRUE(keys.count(Entry(2, 10008, i, nullptr)[0])) << i;
  // Left out: the process's keys of one packet that it counted, and the lighter stored keys.
  const std::size_t counted_light = kBound - 1;
  // Left out are every light key this run counted (one packet each) and the stored keys below
  // first_kept (1000 + i packets each).
  std::uint64_t left_packets = counted_light;
  for (int i = 0; i < first_kept; ++i) left_packets += 1000 + i;
  const std::size_t left_keys = counted_light + first_kept;
  const std::size_t not_counted = kMany - counted_light;
  EXPECT_TRUE(test_log::Logged(mark, "ipc_recv_analysis: " + std::to_string(left_keys) + " keys (" +
                                         std::to_string(left_packets) + " packets) beyond the bound of " +
                                         std::to_string(kBound) + " keys left out; " +
                                         std::to_string(not_counted) + " packets under keys past the bound"));

  // The next run reads and rewrites no more than the bound.
  ipc::IpcQualityMonitor next;
  // A monitor with no counts reads the bounded value and writes it back at the same size, so the
  // stored text does not grow from run to run.
  next.SaveRecvStats();
  EXPECT_EQ(Stored(L"ipc_recv_analysis").size(), kBound);
  SetStored(L"ipc_recv_analysis", std::nullopt);
}

// A missing send time gives cost 0, so costs of 100 and 0 average to 50 over a total of 2.
TEST(QualityMonitorTest, MissingSendTimeCountsAsZeroCost) {
  ipc::IpcQualityMonitor m(ipc::IpcStatStore{});
  m.CountRecv({1, 2, 3}, 100, 200);
  m.CountRecv({1, 2, 3}, std::nullopt, 5000);
  auto s = m.recv_stats().at({1, 2, 3});
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(s.avg_cost, 50);
}

// Eight threads each make 2000 sends and 2000 receives, spread over 14 keys (t % 2 by i % 7). Only
// even i succeed, so the sums of 16000, 8000 and 16000 hold only if no concurrent count is lost.
TEST(QualityMonitorTest, CountsFromManyThreads) {
  ipc::IpcQualityMonitor m(ipc::IpcStatStore{});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // m is captured by reference, which holds because every thread is joined before the sums are
    // read.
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
