/*
 * Tests the SQLite-backed stores inside a ScopedMachine sandbox: ConfigTable and OemTable
 * key-value rows, SqliteDatabase with SaveInstallState, the OEM client-update cache, and the
 * registry-held OEM counter. Paths come from MultiInst, which SetUp points at a fixed executable
 * and product, and Native maps them onto the host file system. Failures go through base::EventSink
 * as "operate_database" events, which the Recorder collects. Each failing site reports only its
 * first failure, and ResetDatabaseReportsForTesting clears that record. When started with
 * --hold-lock, the same binary runs as a child process that holds a SQLite lock.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/registry/registry.h"
#include "src/common/base/multi_inst.h"
#include "src/common/base/registry_util.h"
#include "src/common/base/report_sink.h"
#include "src/common/sqlite/config_table.h"
#include "src/common/sqlite/install_state_table.h"
#include "src/common/sqlite/oem_counter.h"
#include "tests/support/files.h"
#include "tests/support/scoped_machine.h"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

// Collects events from any thread; the mutex matters because TwoThreadsFailingAtOneSiteReportOnce
// reports from eight threads at once.
class Recorder : public base::EventSink {
 public:
  void Report(const std::string& event, const base::EventParams& params) override {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back({event, params});
  }
  // Hands back everything recorded and leaves the list empty, so each check sees only the events
  // since the previous Take.
  std::vector<std::pair<std::string, base::EventParams>> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, base::EventParams>> events;
};

// A client-update answer shaped like the backend's.
struct Component {
  std::string md5, name, url, version;
  std::uint64_t size = 0;
  int type = 0;
};
struct UpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};
// nlohmann::json keeps object keys sorted, so these serialize as md5, name, size, type, url,
// version, whatever the order written here.
void to_json(nlohmann::json& j, const Component& c) {
  j = {{"md5", c.md5}, {"name", c.name}, {"size", c.size}, {"type", c.type}, {"url", c.url}, {"version", c.version}};
}
// Every field is required: at() throws on a missing key and get_to throws on a wrong type. As the
// key 9 case shows, that ends in nullopt from GetClientUpdateInfo.
void from_json(const nlohmann::json& j, Component& c) {
  j.at("md5").get_to(c.md5);
  j.at("name").get_to(c.name);
  j.at("size").get_to(c.size);
  j.at("type").get_to(c.type);
  j.at("url").get_to(c.url);
  j.at("version").get_to(c.version);
}
// exp_id is written only when set, so an update without one has no exp_id key at all.
void to_json(nlohmann::json& j, const UpdateInfo& i) {
  j = {{"version", i.version}, {"components", i.components}};
  if (i.exp_id) j["exp_id"] = *i.exp_id;
}
// exp_id stays empty when the key is absent; get<std::string> throws if it is present but not a
// string.
void from_json(const nlohmann::json& j, UpdateInfo& i) {
  j.at("version").get_to(i.version);
  j.at("components").get_to(i.components);
  if (j.contains("exp_id")) i.exp_id = j.at("exp_id").get<std::string>();
}

struct AppState {
  std::string pkgname;
  int state = 0;
};
void to_json(nlohmann::json& j, const AppState& s) { j = {{"pkgname", s.pkgname}, {"state", s.state}}; }

class SqliteStoreTest : public ::testing::Test {
 protected:
  // MultiInst is reset to a fixed executable path before Init, so every database path lands at a
  // known place inside the sandbox.
  void SetUp() override {
    MultiInst::GetInstance().ResetForTesting(L"C:\\x\\Playnook.exe");
    MultiInst::GetInstance().Init(L"Playnook");
    ResetDatabaseReportsForTesting();
    recorder_ = std::make_shared<Recorder>();
    base::SetEventSink(recorder_);
  }
  // Undoes SetUp in reverse order and also clears any registry write hook a test installed.
  void TearDown() override {
    base::SetEventSink(nullptr);
    reg::SetWriteFaultHookForTesting(nullptr);
    ResetDatabaseReportsForTesting();
    MultiInst::GetInstance().ResetForTesting();
    reg::ResetForTesting();
  }
  // Expected database file location: the kDb app-data subfolder plus the file name.
  std::wstring DbPath(const wchar_t* name) {
    return MultiInst::GetInstance().GetAppDataSubPath(AppDataFolder::kDb, false) + L"\\" + name;
  }
  fs::path Native(const std::wstring& p) { return platform::machine::ToNativePath(p); }

  test_support::ScopedMachine machine_;
  std::shared_ptr<Recorder> recorder_;
};

TEST_F(SqliteStoreTest, OpenCreatesFolderFileAndWalMode) {
  const std::wstring path = config_table::GetConfigsDbPath();
  EXPECT_EQ(path, DbPath(L"Configs.db"));
  // The file must not exist yet, so the constructor is what creates it and its folder.
  EXPECT_FALSE(fs::exists(Native(path)));
  config_table::ConfigTable table(path);
  ASSERT_TRUE(table.database());
  EXPECT_TRUE(fs::is_regular_file(Native(path)));
  EXPECT_EQ(table.database()->execAndGet("PRAGMA synchronous").getInt(), 2);  // FULL
  EXPECT_EQ(table.database()->execAndGet("PRAGMA busy_timeout").getInt(), 5000);
  // A separate read-only connection also reports wal, which shows the journal mode is stored in
  // the file and not only set on the table's connection.
  SQLite::Database other(Native(path).string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(other.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_TRUE(recorder_->Take().empty());
}

TEST_F(SqliteStoreTest, SetGetRemove) {
  config_table::ConfigTable table(config_table::GetConfigsDbPath());
  EXPECT_EQ(table.Get(""), std::nullopt);
  EXPECT_EQ(table.Get("missing"), std::nullopt);
  ASSERT_TRUE(table.Set({"app.detail.1", "{\"a\":1}", false, "extra"}));
  auto record = table.Get(std::string_view("app.detail.1xyz", 12));  // a view without NUL
  ASSERT_TRUE(record);
  EXPECT_EQ(record->key, "app.detail.1");
  EXPECT_EQ(record->value, "{\"a\":1}");
  EXPECT_FALSE(record->encrypt);
  EXPECT_EQ(record->json_data, "extra");

  // REPLACE keeps one row and gives it a new id.
  const auto id_before = table.database()->execAndGet("SELECT id FROM configs WHERE key='app.detail.1'").getInt64();
  ASSERT_TRUE(table.Set({"app.detail.1", "second", false, ""}));
  EXPECT_EQ(table.Get("app.detail.1")->value, "second");
  EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 1);
  EXPECT_NE(table.database()->execAndGet("SELECT id FROM configs WHERE key='app.detail.1'").getInt64(), id_before);

  ASSERT_TRUE(table.Set({"", "empty key", false, ""}));
  EXPECT_EQ(table.database()->execAndGet("SELECT value FROM configs WHERE key=''").getString(), "empty key");
  // Remove ignores an empty key: the row just stored under "" survives, so two rows are left.
  table.Remove("");
  EXPECT_EQ(table.database()->execAndGet("SELECT count(*) FROM configs").getInt(), 2);
  table.Remove("app.detail.1");
  EXPECT_EQ(table.Get("app.detail.1"), std::nullopt);
  EXPECT_TRUE(recorder_->Take().empty());
}

TEST_F(SqliteStoreTest, EncryptedJsonDataRoundTrips) {
  config_table::ConfigTable table(config_table::GetConfigsDbPath());
  // encrypt applies only to json_data: the value column stays plain, json_data is stored as base64
  // text, and Get returns the original text.
  ASSERT_TRUE(table.Set({"secret", "plain value", true, "{\"token\":\"abc\"}"}));
  SQLite::Statement raw(*table.database(), "SELECT value, encrypt, json_data FROM configs WHERE key='secret'");
  ASSERT_TRUE(raw.executeStep());
  EXPECT_EQ(raw.getColumn(0).getString(), "plain value");  // the value is never encrypted
  EXPECT_EQ(raw.getColumn(1).getInt(), 1);
  const std::string stored = raw.getColumn(2).getString();
  EXPECT_NE(stored, "{\"token\":\"abc\"}");
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  raw.reset();
  EXPECT_EQ(table.Get("secret")->json_data, "{\"token\":\"abc\"}");

  // json_data that no longer decodes still yields the record, with encrypt kept and json_data
  // empty.
  table.database()->exec("UPDATE configs SET json_data='not*base64' WHERE key='secret'");
  auto broken = table.Get("secret");
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->encrypt);
  EXPECT_EQ(broken->json_data, "");
}

TEST_F(SqliteStoreTest, FolderAtThePathReportsOpenOnceThenNullDatabaseOnce) {
  const std::wstring path = DbPath(L"Configs.db");
  // A directory in place of the database file makes the open fail.
  fs::create_directories(Native(path));
  config_table::ConfigTable table(path);
  EXPECT_FALSE(table.database());
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "operate_database");
  const base::EventParams& open = events[0].second;
  EXPECT_EQ(open.size(), 7u);
  EXPECT_EQ(open.at("scene"), "6");
  EXPECT_EQ(open.at("sql_str"), "");
  EXPECT_EQ(open.at("result"), "0");
  EXPECT_EQ(open.at("code"), "-1");
  EXPECT_EQ(open.at("extra_code"), "0");
  EXPECT_EQ(open.at("extra_detail"), "db file not exist: .");
  EXPECT_FALSE(open.at("detail").empty());

  // Each failing site reports once, so of the two Sets, the Get and the second open, only the
  // first Set and the Get add events.
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  EXPECT_EQ(table.Get("k"), std::nullopt);
  config_table::ConfigTable again(path);  // the open site reported already
  events = recorder_->Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].second.at("scene"), "2");
  EXPECT_EQ(events[0].second.at("detail"), "db is null.");
  EXPECT_EQ(events[0].second.at("sql_str"), "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
  EXPECT_EQ(events[1].second.at("scene"), "7");
  EXPECT_EQ(events[1].second.at("sql_str"), "SELECT * FROM configs where key=?");
}

TEST_F(SqliteStoreTest, GarbageFileReportsSchemaFailureWithACopy) {
  const std::wstring path = DbPath(L"OTable.db");
  fs::create_directories(Native(path).parent_path());
  // 8192 bytes of 'x' are not a SQLite file, so creating the schema fails.
  std::string garbage(8192, 'x');
  std::ofstream(Native(path), std::ios::binary) << garbage;
  oem::OemTable table;
  EXPECT_FALSE(table.database());
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  const base::EventParams& p = events[0].second;
  EXPECT_EQ(p.at("scene"), "1");
  // OemTable creates its table with the configs schema, so the failing SQL it reports is
  // kConfigsCreateSql.
  EXPECT_EQ(p.at("sql_str"), config_table::kConfigsCreateSql);
  EXPECT_EQ(p.at("extra_code"), "1");
  EXPECT_EQ(p.at("extra_detail"), "db file copy success: OTable.db.");
  // The report says the copy succeeded; the copy sits in the emulator component's logs folder and
  // must match the broken file byte for byte.
  const std::wstring copy =
      MultiInst::GetInstance().GetComponentVersionPath(kComponentEmulator, false) + L"\\logs\\OTable.db.log";
  EXPECT_EQ(test_support::ReadFile(Native(copy)), garbage);
  EXPECT_TRUE(fs::exists(Native(path)));  // never deleted or repaired

  // The table's own failures name its own file.
  EXPECT_FALSE(table.Set({"k", "v", false, ""}));
  events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.at("extra_detail"), "db file copy success: OTable.db.");
}

TEST_F(SqliteStoreTest, TwoThreadsFailingAtOneSiteReportOnce) {
  const std::wstring path = DbPath(L"Configs.db");
  fs::create_directories(Native(path));
  config_table::ConfigTable table(path);
  // Discards the open failure so only the Remove reports are counted.
  recorder_->Take();
  std::vector<std::thread> threads;
  // Eight threads hit the same failing Remove site at once, and a single event is the whole
  // output.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { table.Remove("k"); });
  for (auto& t : threads) t.join();
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.at("scene"), "4");
}

TEST_F(SqliteStoreTest, OemClientUpdateCache) {
  oem::OemTable table;
  ASSERT_TRUE(table.database());
  EXPECT_EQ(table.path(), DbPath(L"OTable.db"));
  // The cache key is the fixed prefix followed by the decimal id.
  EXPECT_EQ(oem::ClientUpdateInfoKey(2000), "oem.channel.client_update_info.2000");
  EXPECT_EQ(oem::GetClientUpdateInfo<UpdateInfo>(table, 2000), std::nullopt);

  // Aggregate order is md5, name, url, version, size, type, so md5 is "ABC", size is 123 and type
  // is 1.
  UpdateInfo info{"5.2.0.1", std::nullopt, {{"ABC", "engine", "http://h/e.7z", "5.2", 123, 1}}};
  oem::SetClientUpdateInfo(table, 2000, info);
  auto record = table.Get("oem.channel.client_update_info.2000");
  ASSERT_TRUE(record);
  // The stored JSON has its keys sorted and no exp_id key, since exp_id is unset.
  EXPECT_EQ(record->value,
            R"({"components":[{"md5":"ABC","name":"engine","size":123,"type":1,"url":"http://h/e.7z","version":"5.2"}],)"
            R"("version":"5.2.0.1"})");
  EXPECT_FALSE(record->encrypt);
  EXPECT_EQ(record->json_data, "");
  auto back = oem::GetClientUpdateInfo<UpdateInfo>(table, 2000);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, "5.2.0.1");
  EXPECT_FALSE(back->exp_id);
  ASSERT_EQ(back->components.size(), 1u);
  EXPECT_EQ(back->components[0].size, 123u);

  info.exp_id = "exp7";
  oem::SetClientUpdateInfo(table, 7, info);
  EXPECT_EQ(oem::GetClientUpdateInfo<UpdateInfo>(table, 7)->exp_id, std::optional<std::string>("exp7"));

  // Rows that are not JSON, or JSON with missing or wrongly typed fields, read back as nullopt and
  // send no database event.
  table.Set({"oem.channel.client_update_info.8", "not json", false, ""});
  table.Set({"oem.channel.client_update_info.9", "{\"version\":1}", false, ""});
  EXPECT_EQ(oem::GetClientUpdateInfo<UpdateInfo>(table, 8), std::nullopt);
  EXPECT_EQ(oem::GetClientUpdateInfo<UpdateInfo>(table, 9), std::nullopt);
  EXPECT_TRUE(recorder_->Take().empty());
}

TEST_F(SqliteStoreTest, SaveInstallState) {
  SqliteDatabase db;
  db.Initialize(GetInstallStatesDbPath(), kInstallStatesCreateSql);
  ASSERT_TRUE(db.database());
  // package_name is unique, so the second save replaces the first row and the third adds one: two
  // rows, with the game holding state 4.
  ASSERT_TRUE(SaveInstallState(db, AppState{"com.example.game", 3}));
  ASSERT_TRUE(SaveInstallState(db, AppState{"com.example.game", 4}));
  ASSERT_TRUE(SaveInstallState(db, AppState{"com.other", 1}));
  EXPECT_EQ(db.database()->execAndGet("SELECT count(*) FROM install_states").getInt(), 2);
  EXPECT_EQ(db.database()
                ->execAndGet("SELECT install_state FROM install_states WHERE package_name='com.example.game'")
                .getString(),
            R"({"pkgname":"com.example.game","state":4})");

  SqliteDatabase never_opened;
  // This SqliteDatabase was never initialized, so it has no connection and the save fails at once.
  EXPECT_FALSE(SaveInstallState(never_opened, AppState{"x", 1}));
  auto events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.at("detail"), "db is null.");

  // A state that has no JSON text (a name that is not UTF-8) is a failed write: reported once,
  // without SQL text, and the row keeps what it held.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(SaveInstallState(db, AppState{"com.example.game\xff", 5}));
  }
  events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "operate_database");
  EXPECT_EQ(events[0].second.at("scene"), "2");
  EXPECT_EQ(events[0].second.at("sql_str"), "");
  EXPECT_NE(events[0].second.at("detail").find("UTF-8"), std::string::npos) << events[0].second.at("detail");
  EXPECT_EQ(db.database()->execAndGet("SELECT count(*) FROM install_states").getInt(), 2);
  // Clears the once-per-site record so that the statement failure below, at the same site, reports
  // again.
  ResetDatabaseReportsForTesting();

  // A statement failure reports the expanded SQL text.
  db.database()->exec("DROP TABLE install_states; CREATE TABLE install_states(id INTEGER PRIMARY KEY, "
                      "package_name TEXT UNIQUE, install_state TEXT NOT NULL CHECK(length(install_state) < 5))");
  EXPECT_FALSE(SaveInstallState(db, AppState{"pkg", 9}));
  events = recorder_->Take();
  ASSERT_EQ(events.size(), 1u);
  // The reported SQL has the bound values filled in as quoted SQL literals.
  EXPECT_EQ(events[0].second.at("sql_str"),
            R"(REPLACE INTO install_states (package_name,install_state) VALUES ('pkg','{"pkgname":"pkg","state":9}'))");
}

TEST_F(SqliteStoreTest, OemCounterBits) {
  const std::wstring key = MultiInst::GetInstance().product_key();
  int writes = 0;
  // Counts SetValue writes of OemCounter and lets every write succeed, so writes is the number of
  // writes the counter code made.
  reg::SetWriteFaultHookForTesting([&](reg::WriteOp op, reg::Root, std::wstring_view, std::wstring_view value) {
    if (op == reg::WriteOp::kSetValue && value == L"OemCounter") ++writes;
    return reg::Status::kSuccess;
  });
  struct Case {
    std::uint64_t before;
    const char* code;
    std::uint64_t after;
    int writes;
  };
  // Each case is start value, code, expected value and write count. 6 becomes 7 with one write,
  // while 7 stays 7 with none, as an OR would. An unknown code leaves 3 and writes nothing.
  const Case cases[] = {{6, "kivo", 7, 1}, {7, "kivo", 7, 0}, {0, "ruvuvevi", 8, 1}, {3, "nope", 3, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, key, L"OemCounter", c.before));
    writes = 0;
    // Each case gets a fresh OemCounter, since one counter acts only once.
    oem::OemCounter counter;
    oem::AddOemCounterBit(counter, c.code);
    // 99 is the read default, so a missing value would show up as 99.
    EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, key, L"OemCounter", 99), c.after) << c.code;
    EXPECT_EQ(writes, c.writes) << c.code;
  }
  // Once per counter, whatever the code.
  ASSERT_TRUE(base::RegWriteQword(base::kHkeyLocalMachine, key, L"OemCounter", 0));
  oem::OemCounter counter;
  // The first call, with an unknown code, uses up this counter, so the known code after it changes
  // nothing.
  oem::AddOemCounterBit(counter, "nope");
  oem::AddOemCounterBit(counter, "ubek");
  EXPECT_EQ(base::RegReadQword(base::kHkeyLocalMachine, key, L"OemCounter", 99), 0u);
  EXPECT_EQ(counter.channels().size(), 4u);
}

// Child: creates the file in rollback-journal mode, holds an exclusive lock for a while.
int HoldLock(const char* file, const char* ready) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(config_table::kConfigsCreateSql);
  db.exec("BEGIN EXCLUSIVE");
  db.exec("INSERT INTO configs(key,value,encrypt,json_data) VALUES('from_child','v',0,'')");
  std::ofstream(ready) << "1";
  // 1500 ms is well under the 5000 ms busy_timeout, so the parent's open waits the lock out
  // instead of failing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  db.exec("COMMIT");
  return 0;
}

TEST_F(SqliteStoreTest, OpenWaitsForALockHeldByAnotherProcess) {
  const std::wstring path = config_table::GetConfigsDbPath();
  const std::string file = Native(path).string();
  const std::string ready = (machine_.root() / "ready").string();
  // Re-runs this test binary; main passes --hold-lock with the file and ready paths to HoldLock.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), const_cast<char*>("--hold-lock"), const_cast<char*>(file.c_str()),
                             const_cast<char*>(ready.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls for the ready file for at most ten seconds.
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(ready));

  // Opening here has to wait for the child's commit; afterwards the table works, sees the child's
  // row, and nothing has been reported.
  config_table::ConfigTable table(path);
  EXPECT_TRUE(table.database());
  EXPECT_TRUE(table.Set({"from_parent", "v", false, ""}));
  EXPECT_TRUE(table.Get("from_child"));
  int status = 0;
  // Reaps the child and requires a clean exit, so a failure inside HoldLock shows up here.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(recorder_->Take().empty());
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is handled before InitGoogleTest, so the spawned process runs only HoldLock and no
  // tests.
  if (argc == 4 && std::strcmp(argv[1], "--hold-lock") == 0) return HoldLock(argv[2], argv[3]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
