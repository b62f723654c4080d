// Resuming interrupted downloads (stop, kill -9) fetches only what is missing; index files that are
// corrupt, foreign or point elsewhere give a fresh plan and never a write outside the target folder;
// an earlier download that cannot be read for a moment fails that attempt and is kept for the next.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "src/common/ranger/slice_manager.h"
#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/file_faults.h"

// The process environment, passed to posix_spawn so the child runs with the same variables.
extern char** environ;

namespace ranger {
namespace {

using devbackend::Faults;
using ranger_test::Exists;
using ranger_test::FetchedBytes;
using ranger_test::MakeData;
using test_support::ReadFile;
using test_support::WriteFile;

// One slice of an index: begin and end are inclusive byte offsets, and capacity is the count of
// bytes already written from begin.
struct IndexSlice {
  int64_t begin, end, capacity;
};

// Skips the leading tag and parses the rest as JSON. A file no longer than the tag gives an empty
// list, and broken JSON throws.
std::vector<IndexSlice> ReadIndex(const std::string& path) {
  std::string text = ReadFile(path);
  std::vector<IndexSlice> slices;
  if (text.size() <= kIndexFileTagSize) return slices;
  auto json = nlohmann::json::parse(text.substr(kIndexFileTagSize));
  for (const auto& s : json["slices"]) {
    slices.push_back({s["begin"].get<int64_t>(), s["end"].get<int64_t>(), s["capacity"].get<int64_t>()});
  }
  return slices;
}

class RangerResumeTest : public ranger_test::RangerTest {
 public:
  // After an interruption: the restart asks exactly for the missing part of each slice.
  void ResumeAndCheck(const std::string& data, const std::vector<IndexSlice>& index, int32_t save_policy) {
    std::vector<std::string> expected_ranges;
    int64_t missing = 0;
    for (const auto& s : index) {
      if (s.capacity == s.end - s.begin + 1) continue;
      expected_ranges.push_back("bytes=" + std::to_string(s.begin + s.capacity) + "-" + std::to_string(s.end));
      missing += s.end - s.begin + 1 - s.capacity;
    }
    // The interruption must have kept something, or the resume would prove nothing.
    ASSERT_LT(missing, static_cast<int64_t>(data.size())) << "nothing was kept";
    // The resume runs without the rate limit of the first run.
    server_.SetFaults("/f.bin", {});
    server_.ClearLog();
    Ranger downloader;
    downloader.setThreadNum(2);
    downloader.setUncompletedSliceSavePolicy(save_policy);
    ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
    EXPECT_TRUE(ReadFile(Target()) == data);
    EXPECT_FALSE(Exists(Target() + ".ranger"));
    EXPECT_FALSE(Exists(Target() + ".rgindex"));
    std::vector<std::string> ranges;
    for (const auto& r : server_.Log()) {
      if (r.method == "GET") ranges.push_back(r.range);
    }
    std::sort(ranges.begin(), ranges.end());
    std::sort(expected_ranges.begin(), expected_ranges.end());
    // Exactly the missing ranges are asked for, and the fetched byte count equals the missing
    // count, so nothing kept is fetched again.
    EXPECT_EQ(ranges, expected_ranges);
    EXPECT_EQ(FetchedBytes(server_.Log(), "/f.bin"), missing);
  }
};

TEST_F(RangerResumeTest, StopThenStartFetchesOnlyWhatIsMissing) {
  for (int32_t save_policy : {0, 2}) {
    SCOPED_TRACE("save policy " + std::to_string(save_policy));
    const std::string data = MakeData(2000000, 21);
    // With slices of 250000 bytes, 2000000 bytes give the 8 slices checked below; 600000 B/s per
    // slice leaves time to stop midway.
    server_.AddData("/f.bin", data, Faults{.rate_limit = 600000});
    Ranger downloader;
    downloader.setThreadNum(2);
    downloader.setSlicePolicy(1, 250000);
    downloader.setUncompletedSliceSavePolicy(save_policy);
    std::atomic<int64_t> done{0};
    auto future = downloader.start(server_.Url("/f.bin"), Target(), nullptr, [&](int64_t, int64_t d) { done = d; });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for 800000 bytes or 20 s, whichever comes first.
    while (done.load() < 800000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    downloader.stop();
    ASSERT_EQ(future.get(), CANCELED);
    auto index = ReadIndex(Target() + ".rgindex");
    ASSERT_EQ(index.size(), 8u);
    // With save policy 0, each slice in the index is recorded as either empty or complete.
    if (save_policy == 0) {
      for (const auto& s : index) EXPECT_TRUE(s.capacity == 0 || s.capacity == s.end - s.begin + 1);
    }
    ResumeAndCheck(data, index, save_policy);
    std::filesystem::remove(Target());
  }
}

TEST_F(RangerResumeTest, KillDuringDownloadThenResume) {
  const std::string data = MakeData(2000000, 22);
  server_.AddData("/f.bin", data, Faults{.rate_limit = 500000});
  // The child program is built next to the test binary.
  const std::string child = (test_support::BinaryDir() / "ranger_resume_child").string();
  const std::string url = server_.Url("/f.bin");
  const std::string target = Target();
  std::vector<char*> argv = {const_cast<char*>(child.c_str()), const_cast<char*>(url.c_str()),
                             const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Wait until the index holds some but not all of the file, then kill the child hard.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int64_t kept = 0;
  // Polls the index the child saves every 100 ms until it records at least 700000 bytes.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    try {
      kept = 0;
      for (const auto& s : ReadIndex(target + ".rgindex")) kept += s.capacity;
    } catch (...) {
      // A read that caught the index midway through its rewrite fails to parse and is retried at
      // the next poll.
      continue;  // caught while being written
    }
    if (kept >= 700000) break;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // If the child had exited on its own, the index would not describe an interrupted download.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  ASSERT_GE(kept, 700000);
  // Killed before the end, so the partial file was never renamed to the target.
  ASSERT_FALSE(Exists(target));
  ResumeAndCheck(data, ReadIndex(target + ".rgindex"), 0);
}

// A prepared earlier download: an index whose slices are all complete and a temporary file of
// garbage. Reusing it renames the garbage (no digest known); a fresh plan downloads the real data.
class IndexStateTest : public ranger_test::RangerTest {
 public:
  static constexpr int64_t kSize = 100000;

  // An index of four complete 25000-byte slices covering all of kSize, stamped with the current
  // time and this server's URL.
  nlohmann::json ValidIndex() {
    nlohmann::json index;
    index["content_md5"] = "";
    index["file_size"] = kSize;
    index["redirect_url"] = "";
    index["target_tmp_file_path"] = Target() + ".ranger";
    index["update_time"] = static_cast<int64_t>(std::time(nullptr));
    index["url"] = server_.Url("/f.bin");
    nlohmann::json slices = nlohmann::json::array();
    for (int i = 0; i < 4; ++i) {
      slices.push_back({{"begin", i * 25000}, {"capacity", 25000}, {"end", i * 25000 + 24999}, {"index", i + 1}});
    }
    index["slices"] = slices;
    return index;
  }
  // The tag is written in front of the JSON body, as in the downloader's own index files.
  void WriteIndex(const std::string& body) { WriteFile(Target() + ".rgindex", kIndexFileTag + body); }
};

TEST_F(IndexStateTest, CorruptOrForeignIndexGivesAFreshPlan) {
  const std::string data = MakeData(kSize, 31);
  const std::string garbage(kSize, 'X');
  const auto outside = dir_.path() / "outside";

  struct Case {
    const char* name;
    std::function<void(IndexStateTest&)> prepare;
    bool reused;
    // Left empty in most cases; set where an option decides whether the index is reused.
    std::function<void(Ranger&)> configure = nullptr;
  };
  // Builds a prepare step that writes the valid index after one change.
  auto with = [](std::function<void(nlohmann::json&)> change) {
    return [change](IndexStateTest& t) {
      auto index = t.ValidIndex();
      change(index);
      t.WriteIndex(index.dump());
    };
  };
  // Only the rows marked true reuse the index: the valid one, the old one with the default expiry,
  // and the changed Content-MD5 when the check is off. Every other row must plan afresh.
  const Case cases[] = {
      {"valid index is reused", with([](nlohmann::json&) {}), true},
      {"no tag", [](IndexStateTest& t) { WriteFile(t.Target() + ".rgindex", t.ValidIndex().dump()); }, false},
      {"shorter than the tag", [](IndexStateTest& t) { WriteFile(t.Target() + ".rgindex", "RANGER:SLICED"); }, false},
      {"broken JSON", [](IndexStateTest& t) { t.WriteIndex("{\"file_size\":"); }, false},
      {"wrong type", with([](nlohmann::json& j) { j["file_size"] = "100000"; }), false},
      {"missing key", with([](nlohmann::json& j) { j.erase("url"); }), false},
      {"other url", with([](nlohmann::json& j) { j["url"] = "http://127.0.0.1:1/other.bin"; }), false},
      {"other size", with([](nlohmann::json& j) { j["file_size"] = kSize + 1; }), false},
      {"expired", with([](nlohmann::json& j) { j["update_time"] = static_cast<int64_t>(std::time(nullptr)) - 3600; }),
       false, [](Ranger& r) { r.setTmpFileExpiredTime(60); }},
      {"old but never expires", with([](nlohmann::json& j) { j["update_time"] = 0; }), true},
      {"temp file missing",
       [](IndexStateTest& t) {
         t.WriteIndex(t.ValidIndex().dump());
         std::filesystem::remove(t.Target() + ".ranger");
       },
       false},
      {"temp file of the wrong size",
       [](IndexStateTest& t) {
         t.WriteIndex(t.ValidIndex().dump());
         std::filesystem::resize_file(t.Target() + ".ranger", kSize - 1);
       },
       false},
      {"temp path elsewhere", with([&](nlohmann::json& j) { j["target_tmp_file_path"] = (outside / "victim").string(); }),
       false},
      {"overlapping slices", with([](nlohmann::json& j) { j["slices"][1]["begin"] = 24999; }), false},
      {"slice past the end", with([](nlohmann::json& j) { j["slices"][3]["end"] = kSize; }), false},
      {"capacity above the range", with([](nlohmann::json& j) { j["slices"][0]["capacity"] = 25001; }), false},
      {"negative capacity", with([](nlohmann::json& j) { j["slices"][0]["capacity"] = -1; }), false},
      {"slices leave a gap", with([](nlohmann::json& j) { j["slices"].erase(2); }), false},
      {"Content-MD5 changed, check on", with([](nlohmann::json& j) { j["content_md5"] = "0123"; }), false,
       [](Ranger& r) { r.setContentMd5Check(true); }},
      {"Content-MD5 changed, check off", with([](nlohmann::json& j) { j["content_md5"] = "0123"; }), true},
      {"temp file is a link outside",
       [&](IndexStateTest& t) {
         t.WriteIndex(t.ValidIndex().dump());
         std::filesystem::remove(t.Target() + ".ranger");
         std::filesystem::create_symlink(outside / "victim", t.Target() + ".ranger");
       },
       false},
      {"index past its bound",
       [](IndexStateTest& t) {
         std::string body = t.ValidIndex().dump();
         // Padded to kIndexFileMaxSize, so with the tag the file is larger than the allowed bound.
         body.resize(kIndexFileMaxSize, '\0');  // what follows a NUL is never parsed
         t.WriteIndex(body);
       },
       false},
      {"index file is a link",
       [&](IndexStateTest& t) {
         WriteFile(outside / "index", std::string(kIndexFileTag) + t.ValidIndex().dump());
         std::filesystem::create_symlink(outside / "index", t.Target() + ".rgindex");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty folder with garbage in both the partial file and the file
    // outside.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(outside);
    WriteFile(outside / "victim", garbage);
    WriteFile(Target() + ".ranger", garbage);
    server_.AddData("/f.bin", data);
    server_.ClearLog();
    c.prepare(*this);
    Ranger downloader;
    downloader.setThreadNum(4);
    downloader.setSlicePolicy(2, 4);
    if (c.configure) c.configure(downloader);
    ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
    // A reused index renames the garbage without fetching; a fresh plan fetches all kSize bytes.
    EXPECT_TRUE(ReadFile(Target()) == (c.reused ? garbage : data));
    EXPECT_EQ(FetchedBytes(server_.Log(), "/f.bin"), c.reused ? 0 : kSize);
    EXPECT_FALSE(Exists(Target() + ".rgindex"));
    // Nothing outside the target's folder was written.
    EXPECT_EQ(ReadFile(outside / "victim"), garbage);
    EXPECT_FALSE(std::filesystem::is_symlink(Target()));
  }
}

// Under the names of the partial file and of the index, an earlier run (or anyone who can write
// the folder) may have left something else than the files the downloader made: a hard link to a
// file elsewhere, a symbolic link, a folder, a FIFO. Each is removed as a name, the download
// starts from nothing and completes, and no file it led to is written.
TEST_F(IndexStateTest, WhatIsNoPlainFileUnderThePartialNamesIsRemovedNeverWritten) {
  const std::string data = MakeData(kSize, 33);
  const std::string garbage(kSize, 'X');
  const auto outside = dir_.path() / "outside";
  const std::string partial = Target() + ".ranger";
  const std::string index_path = Target() + ".rgindex";
  // An index of the same download, its last two slices still to fetch: a resume writes them.
  auto half_done = [](IndexStateTest& t) {
    nlohmann::json index = t.ValidIndex();
    index["slices"][2]["capacity"] = 0;
    index["slices"][3]["capacity"] = 0;
    return index.dump();
  };
  auto folder_with_contents = [](const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "sub");
    WriteFile(folder / "sub" / "kept", "x");
  };
  struct Case {
    const char* name;
    std::function<void(IndexStateTest&)> prepare;
  };
  const Case cases[] = {
      {"partial file is a hard link outside, index half done",
       [&](IndexStateTest& t) {
         std::filesystem::create_hard_link(outside / "victim", partial);
         t.WriteIndex(half_done(t));
       }},
      {"partial file is a hard link outside, no index",
       [&](IndexStateTest&) { std::filesystem::create_hard_link(outside / "victim", partial); }},
      {"partial file is a symbolic link outside, no index",
       [&](IndexStateTest&) { std::filesystem::create_symlink(outside / "victim", partial); }},
      {"partial file is a folder with contents, index half done",
       [&](IndexStateTest& t) {
         folder_with_contents(partial);
         t.WriteIndex(half_done(t));
       }},
      {"partial file is a FIFO",
       [&](IndexStateTest&) { ASSERT_EQ(::mkfifo(partial.c_str(), 0600), 0); }},
      {"index is a hard link to an index outside",
       [&](IndexStateTest& t) {
         WriteFile(partial, garbage);
         WriteFile(outside / "index", std::string(kIndexFileTag) + t.ValidIndex().dump());
         std::filesystem::create_hard_link(outside / "index", index_path);
       }},
      {"index is a folder with contents",
       [&](IndexStateTest&) {
         WriteFile(partial, garbage);
         folder_with_contents(index_path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(outside);
    WriteFile(outside / "victim", garbage);
    server_.AddData("/f.bin", data);
    server_.ClearLog();
    c.prepare(*this);
    // Taken before the run so that an outside index the case made can be checked for changes.
    const std::string outside_index = Exists(outside / "index") ? ReadFile(outside / "index") : std::string();
    Ranger downloader;
    downloader.setThreadNum(4);
    downloader.setSlicePolicy(2, 4);
    const Result result = Run(downloader, server_.Url("/f.bin"), Target());
    EXPECT_EQ(result, SUCCESSED);
    // A failed run would only repeat failures in the checks below.
    if (result != SUCCESSED) continue;
    EXPECT_TRUE(ReadFile(Target()) == data);
    EXPECT_EQ(FetchedBytes(server_.Log(), "/f.bin"), kSize) << "the download starts from nothing";
    // A single link means the target is a new file and not the outside file reached through a hard
    // link.
    EXPECT_EQ(std::filesystem::hard_link_count(Target()), 1u);
    EXPECT_FALSE(std::filesystem::is_symlink(Target()));
    EXPECT_FALSE(Exists(partial));
    EXPECT_FALSE(Exists(index_path));
    // What the names led to is as it was.
    EXPECT_TRUE(ReadFile(outside / "victim") == garbage);
    if (!outside_index.empty()) {
      EXPECT_EQ(ReadFile(outside / "index"), outside_index);
    }
  }
}

// A fault that may pass (a shortage of descriptors, an I/O error) on the sole open of the index or
// of the partial file of a good earlier download is no sign against them: that attempt fails with
// both kept as they were and says why, and the next attempt resumes, fetching only what is missing.
TEST_F(IndexStateTest, APassingFaultOnTheEarlierDownloadFailsTheAttemptAndTheNextResumes) {
  const std::string data = MakeData(kSize, 34);
  const std::string partial = Target() + ".ranger";
  const std::string index_path = Target() + ".rgindex";
  struct Case {
    const char* name;
    // The fault makes each open of this path fail with error_number while it is in scope.
    std::string faulty;  // the file whose sole opens fail
    int error_number;
    bool with_index;     // false: the earlier run was killed before its first save
    Result first;
  };
  const Case cases[] = {
      {"index, out of descriptors", index_path, EMFILE, true, OPEN_INDEX_FILE_FAILED},
      {"index, out of files system-wide", index_path, ENFILE, true, OPEN_INDEX_FILE_FAILED},
      {"index, I/O error", index_path, EIO, true, OPEN_INDEX_FILE_FAILED},
      {"partial file, out of descriptors", partial, EMFILE, true, OPEN_TMP_FILE_FAILED},
      {"partial file, I/O error", partial, EIO, true, OPEN_TMP_FILE_FAILED},
      // Without an index the next attempt plans afresh, over the same file.
      {"partial file without an index, out of descriptors", partial, EMFILE, false, CREATE_TARGET_FILE_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    // The first two of four slices are on disk, the last two still to fetch.
    const std::string kept = data.substr(0, kSize / 2) + std::string(kSize / 2, '\0');
    ASSERT_TRUE(WriteFile(partial, kept));
    if (c.with_index) {
      nlohmann::json index = ValidIndex();
      index["slices"][2]["capacity"] = 0;
      index["slices"][3]["capacity"] = 0;
      WriteIndex(index.dump());
    }
    const std::string index_text = c.with_index ? ReadFile(index_path) : std::string();
    server_.AddData("/f.bin", data);
    server_.ClearLog();
    Ranger downloader;
    downloader.setThreadNum(4);
    downloader.setSlicePolicy(2, 4);
    std::mutex texts_mutex;
    std::string texts;
    downloader.setVerboseFunctor([&](const std::string& text) {
      std::lock_guard<std::mutex> lock(texts_mutex);
      texts += text;
    });
    {
      // Scoped so that only the first attempt meets the fault.
      const test_support::ScopedSoleOpenFault fault(c.faulty, c.error_number);
      EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), c.first);
    }
    // The failing attempt fetches nothing and leaves the partial file and the index byte for byte
    // as they were.
    EXPECT_EQ(FetchedBytes(server_.Log(), "/f.bin"), 0);
    EXPECT_FALSE(Exists(Target()));
    EXPECT_TRUE(ReadFile(partial) == kept) << "the partial file is kept with its bytes";
    if (c.with_index) {
      EXPECT_EQ(ReadFile(index_path), index_text) << "the index is kept";
    } else {
      EXPECT_FALSE(Exists(index_path));
    }
    {
      std::lock_guard<std::mutex> lock(texts_mutex);
      // The verbose text includes the system's message for the error number.
      EXPECT_NE(texts.find(std::generic_category().message(c.error_number)), std::string::npos)
          << "the reason is told: " << texts;
    }

    server_.ClearLog();
    ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
    EXPECT_TRUE(ReadFile(Target()) == data);
    // With the index, the resume fetches only slices 3 and 4, 50000 bytes; without it, all 100000
    // bytes are fetched again.
    EXPECT_EQ(FetchedBytes(server_.Log(), "/f.bin"), c.with_index ? kSize / 2 : kSize);
    EXPECT_FALSE(Exists(partial));
    EXPECT_FALSE(Exists(index_path));
  }
}

TEST_F(IndexStateTest, CompleteButWrongDataIsCheckedBeforeRename) {
  const std::string data = MakeData(kSize, 32);
  server_.AddData("/f.bin", data);
  // A complete index over a partial file of wrong bytes, with no slice left to fetch.
  WriteFile(Target() + ".ranger", std::string(kSize, 'X'));
  WriteIndex(ValidIndex().dump());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  std::string md5;
  char hex[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", md[i]);
    md5 += hex;
  }
  Ranger downloader;
  downloader.setHash(0, md5);
  // The MD5 of the real data does not match the garbage, so the check fails before the rename. The
  // target, partial file and index are all removed.
  EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(Exists(Target()));
  EXPECT_FALSE(Exists(Target() + ".ranger"));
  EXPECT_FALSE(Exists(Target() + ".rgindex"));
  // The next start plans afresh and succeeds.
  EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
  EXPECT_TRUE(ReadFile(Target()) == data);
}

}  // namespace
}  // namespace ranger
