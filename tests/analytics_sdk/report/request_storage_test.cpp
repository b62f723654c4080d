/*
 * Exercises the SDK's SQLite request store on a database file in a temporary folder, with the wall
 * clock pinned to kNow so failure times and due checks are exact. Rows are written either through
 * RequestStorage or directly with SQLiteCpp, which lets a test set counters, failure ages and
 * priorities, and then inspect single columns. Whether Init clears the running marks depends on
 * the app key's named mutex. Several tests therefore hold that mutex themselves, start a child
 * that creates it, or leave it free, and then check whether marks are kept or reset.
 */
#include "analytics_sdk/report/request_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "analytics_sdk/report/sdk_settings.h"
#include "analytics_sdk/report/utils/log/logger.h"
#include "analytics_sdk/report/vintor_request.h"
#include "platform/process/process.h"
#include "platform/sync/named_mutex.h"
#include "platform/text/text.h"
#include "tests/peers/process_probe/probe_client.h"
#include "tests/analytics_sdk/report/sdk_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"
#include "tests/support/wait_for.h"

namespace Vintor {
namespace {

// The pinned wall-clock reading, in seconds; a recorded failure time equals kNow.
constexpr int64_t kNow = 1000000;

class RequestStorageTest : public ::testing::Test {
 protected:
  // AddRow opens the file read-write without creating it, so each test initialises a storage
  // before adding rows.
  void SetUp() override {
    sdk_test::UseTestKeys();
    SetWallClockForTesting([] { return kNow; });
    config_.app_key = "STORAGETESTKEY01";
    dir_ = temp_.path().string();
    path_ = RequestStorage::MakeDbPath(dir_, config_);
  }
  void TearDown() override { SetWallClockForTesting(nullptr); }

  // A row written directly: (running, report_count, seconds since the last failure, priority).
  int64_t AddRow(int running, int report_count, int64_t failed_age, int priority,
                 const std::string& content = R"({"k":"v"})", const std::string& code = "ev") {
    SQLite::Database db(path_, SQLite::OPEN_READWRITE);
    SQLite::Statement insert(db,
                             "INSERT INTO vintor_events (event_code, priority, report_count, event_time, event_content, "
                             "last_upload_failed_time, running) VALUES (?, ?, ?, 1, ?, ?, ?)");
    insert.bind(1, code);
    insert.bind(2, priority);
    insert.bind(3, report_count);
    // Binding a pointer and size stores the content as a blob, which is why a query below casts it
    // to text.
    insert.bind(4, content.data(), static_cast<int>(content.size()));
    // A negative age means the row never failed and is stored as 0; otherwise the failure lies
    // that many seconds before kNow, so age 65 gives 999935.
    insert.bind(5, failed_age < 0 ? 0 : kNow - failed_age);
    insert.bind(6, running);
    insert.exec();
    return db.getLastInsertRowid();
  }

  int Column(int64_t id, const char* column) {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    return db.execAndGet(std::string("SELECT ") + column + " FROM vintor_events WHERE id=" + std::to_string(id)).getInt();
  }

  std::vector<int64_t> Ids(const std::vector<std::shared_ptr<VintorRequest>>& requests) {
    std::vector<int64_t> ids;
    for (auto& r : requests) ids.push_back(r->id);
    return ids;
  }

  test_support::ScopedMachine machine_;  // the presence lock lives in the machine's objects
  test_support::TempDir temp_;
  VintorConfig config_;
  std::string dir_, path_;
};

TEST_F(RequestStorageTest, PathOfTheDatabase) {
  // The file name is built from the app key. A trailing slash on the folder gives the same path,
  // and an empty folder selects a default one under Morvane/vintor.
  EXPECT_EQ(path_, dir_ + "/zr_STORAGETESTKEY01_0e.db");
  EXPECT_EQ(RequestStorage::MakeDbPath(dir_ + "/", config_), path_);
  std::string default_path = RequestStorage::MakeDbPath("", config_);
  EXPECT_NE(default_path.find("/Morvane/vintor/zr_STORAGETESTKEY01_0e.db"), std::string::npos) << default_path;
}

TEST_F(RequestStorageTest, RecordsDeletesAndUpdates) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  auto request = VintorRequest::Make("ev", {{"a", "\xE4\xB8\xAD"}});
  request->event_time = 1700000000000LL;
  int64_t id = 0;
  // Recording with running 1 marks the row as in flight, with no reports and no failure time yet.
  ASSERT_TRUE(storage.RecordRequest(*request, 1, &id));
  ASSERT_GT(id, 0);
  EXPECT_EQ(Column(id, "running"), 1);
  EXPECT_EQ(Column(id, "report_count"), 0);
  EXPECT_EQ(Column(id, "last_upload_failed_time"), 0);
  {
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT event_content FROM vintor_events WHERE id=" + std::to_string(id)).getString(),
              "{\"a\":\"\xE4\xB8\xAD\"}");
    EXPECT_EQ(db.execAndGet("SELECT event_time FROM vintor_events WHERE id=" + std::to_string(id)).getInt64(),
              1700000000000LL);
  }
  request->id = id;
  request->report_count = 2;
  // UpdateRequest stores the new count and stamps the failure time from the pinned clock, but
  // keeps the row marked running.
  ASSERT_TRUE(storage.UpdateRequest(*request));
  EXPECT_EQ(Column(id, "report_count"), 2);
  EXPECT_EQ(Column(id, "last_upload_failed_time"), kNow);
  EXPECT_EQ(Column(id, "running"), 1);
  request->report_count = 3;
  // UpdateFailedRequest clears the running mark.
  ASSERT_TRUE(storage.UpdateFailedRequest(*request));
  EXPECT_EQ(Column(id, "running"), 0);
  EXPECT_TRUE(storage.DeleteRequest(id));
  EXPECT_FALSE(storage.DeleteRequest(id)) << "a missing row";
}

// A batch is one transaction; when one of it cannot be recorded (its parameters are no JSON
// text), the others are recorded alone, each once, and only that one is left without a row.
TEST_F(RequestStorageTest, RecordsABatchAndFallsBackToOneByOne) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // one request each; "\xFF" is not UTF-8
    int running;
  };
  const Case cases[] = {
      {"all_recordable", {"a", "b", "c"}, 1},
      {"one_not_recordable", {"a", "\xFF", "c"}, 0},
      {"only_one", {"a"}, 1},
  };
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<VintorRequest>> batch;
    for (const auto& v : c.values) {
      batch.push_back(VintorRequest::Make("ev", {{"v", v}}));
      // Ids start at -1, so a request the store leaves unrecorded shows up as reset to 0.
      batch.back()->id = -1;
    }
    // The running value is applied to every recorded row; case two passes 0 to show that the
    // one-by-one path carries it too.
    storage.RecordRequests(batch, c.running);
    SQLite::Database db(path_, SQLite::OPEN_READONLY);
    for (size_t i = 0; i < batch.size(); ++i) {
      const bool recordable = c.values[i] != "\xFF";
      if (!recordable) {
        EXPECT_EQ(batch[i]->id, 0);
        continue;
      }
      ASSERT_GT(batch[i]->id, 0);
      EXPECT_EQ(Column(batch[i]->id, "running"), c.running);
      // Counting by content proves the fallback did not record a good request a second time after
      // the failed batch.
      SQLite::Statement count(db, "SELECT COUNT(*) FROM vintor_events WHERE CAST(event_content AS TEXT) LIKE ?");
      count.bind(1, "%\"v\":\"" + c.values[i] + "\"%");
      ASSERT_TRUE(count.executeStep());
      EXPECT_EQ(count.getColumn(0).getInt(), 1) << c.values[i] << " is recorded once";
    }
    SQLite::Database writer(path_, SQLite::OPEN_READWRITE);
    // Rows are cleared between cases so each case counts only its own rows.
    writer.exec("DELETE FROM vintor_events");
  }
}

TEST_F(RequestStorageTest, LoadsDueRowsInOrder) {
  {
    RequestStorage create;
    ASSERT_TRUE(create.Init(dir_, config_));
  }
  // From these rows, the running one is never loaded. With no reports the high-priority row is
  // due, and 9 reports are due even at age 0. Ten reports are due at 65 s but not at 63 s, eleven
  // at 82 s but not at 81 s, and twenty at 325 s.
  const int64_t running = AddRow(1, 0, -1, 0);
  const int64_t rc9 = AddRow(0, 9, 0, 0);
  const int64_t rc10_63 = AddRow(0, 10, 63, 0);
  const int64_t rc10_65 = AddRow(0, 10, 65, 0);
  const int64_t rc11_81 = AddRow(0, 11, 81, 0);
  const int64_t rc11_82 = AddRow(0, 11, 82, 0);
  const int64_t rc20_325 = AddRow(0, 20, 325, 0);
  const int64_t high = AddRow(0, 0, -1, 5);
  RequestStorage storage;
  // The presence lock is held by this test, as by another process of the key: marks stay.
  auto other = platform::sync::NamedMutex::Create("Local\\TVintorClient_" + config_.app_key);
  ASSERT_EQ(other.status, platform::sync::NamedMutex::Status::kCreated);
  // Init runs while the key's mutex is held, as if by another live process, so the running mark is
  // kept.
  ASSERT_TRUE(storage.Init(dir_, config_));
  EXPECT_EQ(Column(running, "running"), 1);

  auto loaded = storage.LoadPendingRequests();
  // The priority 5 row comes first, then the due rows, here in the order they were added.
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{high, rc9, rc10_65, rc11_82, rc20_325}));
  // Loading marks each returned row as running, which is why a second load returns nothing.
  for (auto& r : loaded) EXPECT_EQ(Column(r->id, "running"), 1);
  EXPECT_EQ(loaded[1]->report_count, 9u);
  EXPECT_FALSE(loaded[0]->body.empty());
  EXPECT_TRUE(storage.LoadPendingRequests().empty()) << "loaded rows are not loaded again";
  (void)rc10_63;
  (void)rc11_81;
}

// A process of the key that made the mutex is killed while this one still has rows in flight:
// a storage opened afterwards must not reset them, until every process of the key is gone.
TEST_F(RequestStorageTest, MarksStayWhileAnyProcessOfTheKeyRuns) {
  {
    RequestStorage create;
    ASSERT_TRUE(create.Init(dir_, config_));
  }
  // The child probe creates the key's mutex, records the outcome in the JSON file, and sleeps for
  // a minute.
  const std::string name = "Local\\TVintorClient_" + config_.app_key;
  std::filesystem::path record = temp_.path() / "first.json";
  platform::process::StartOptions options;
  options.extra_env = {"PN_PROBE_OUT=" + record.string(), "PN_PROBE_MUTEX=" + name, "PN_PROBE_SLEEP_MS=60000"};
  auto first = test_support::StartChild(platform::text::Utf8ToWide(probe::ProbePath().string()), {}, options);
  ASSERT_TRUE(first.process) << first.error;
  auto rec = probe::ReadRecord(record);
  ASSERT_TRUE(rec);
  // "created" confirms that the child, not this process, made the mutex.
  ASSERT_EQ((*rec)["mutex"], "created");

  auto in_flight = std::make_unique<RequestStorage>();
  ASSERT_TRUE(in_flight->Init(dir_, config_));
  const int64_t id = AddRow(1, 1, -1, 0);  // sent by `in_flight` right now
  // The creator is killed while in_flight is still open.
  first.process->Terminate(1);
  first.process->Wait(std::nullopt);

  {
    RequestStorage later;
    ASSERT_TRUE(later.Init(dir_, config_));
    EXPECT_EQ(Column(id, "running"), 1) << "reset while a process of the key still sends it";
  }
  // Only once in_flight is destroyed does a new Init clear the mark.
  in_flight.reset();
  RequestStorage alone;
  ASSERT_TRUE(alone.Init(dir_, config_));
  EXPECT_EQ(Column(id, "running"), 0);
}

TEST_F(RequestStorageTest, AloneResetsRunningMarks) {
  {
    RequestStorage create;
    ASSERT_TRUE(create.Init(dir_, config_));
  }
  int64_t id = AddRow(1, 0, -1, 0);
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  // Nothing else holds the key, so Init resets the row left running.
  EXPECT_EQ(Column(id, "running"), 0);
}

TEST_F(RequestStorageTest, AtMostTenPerLoad) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  for (int i = 0; i < 12; ++i) AddRow(0, 0, -1, 0);
  // Twelve due rows are loaded as ten, then the remaining two.
  EXPECT_EQ(storage.LoadPendingRequests().size(), 10u);
  EXPECT_EQ(storage.LoadPendingRequests().size(), 2u);
}

TEST_F(RequestStorageTest, BadRowsAreDroppedWithoutBlockingOthers) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(dir_, config_));
  const int64_t before = AddRow(0, 0, -1, 0);
  const int64_t not_json = AddRow(0, 0, -1, 0, "{not json");
  const int64_t not_strings = AddRow(0, 0, -1, 0, R"({"k":1})");
  const int64_t no_code = AddRow(0, 0, -1, 0, R"({"k":"v"})", "");
  const int64_t after = AddRow(0, 0, -1, 0);
  // Rows whose content is no JSON, has a non-string value, or has an empty event code are skipped,
  // and the rows on either side still load.
  auto loaded = storage.LoadPendingRequests();
  EXPECT_EQ(Ids(loaded), (std::vector<int64_t>{before, after}));
  SQLite::Database db(path_, SQLite::OPEN_READONLY);
  // The bad rows are deleted, leaving only the rows added before and after them.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM vintor_events").getInt(), 2);
  EXPECT_TRUE(storage.LoadPendingRequests().empty()) << "no duplicate of the rows before the bad one";
  (void)not_json;
  (void)not_strings;
  (void)no_code;
}

// The failure is logged under the operation's name with its class, as the SDK log names it.
TEST_F(RequestStorageTest, UnopenableDatabaseFailsInit) {
  const std::filesystem::path log = Logger::GetInstance().log_path();
  RequestStorage storage;
  // The folder does not exist, so the database cannot be opened and Init fails.
  EXPECT_FALSE(storage.Init(dir_ + "/missing/folder", config_));
  const std::string missing = dir_ + "/missing/folder";
  std::string text;
  // The log is reread for up to three seconds until the failed path appears, because the write may
  // land after Init returns.
  test_support::WaitFor([&] { return (text = test_support::ReadFile(log)).find(missing) != std::string::npos; },
                        std::chrono::seconds(3));
  const std::size_t line = text.rfind("db init error:");
  ASSERT_NE(line, std::string::npos) << text;
  const std::size_t start = text.rfind('\n', line);
  // The text between the previous line break and "db init error:" must carry the level, the source
  // file and the function tag.
  EXPECT_NE(text.substr(start, line - start).find("[Error][request_storage.cpp:RequestStorage::Init@:"),
            std::string::npos)
      << text.substr(start, line - start);
}

}  // namespace
}  // namespace Vintor
