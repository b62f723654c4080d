// Servers that drop, ignore or misreport ranges, sizes and redirects: the download fails or
// starts over, and never leaves a corrupt target reported as SUCCESSED.
#include <gtest/gtest.h>

#include <functional>

#include <openssl/evp.h>

#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tmpfs_mount.h"

namespace ranger {
namespace {

using devbackend::ContentMd5;
using devbackend::Faults;
using ranger_test::Exists;
using ranger_test::InstallerCallbacks;
using ranger_test::MakeData;
using test_support::ReadFile;

// Returns the MD5 of data as lower-case hex, two characters per digest byte, high nibble first: a
// byte 0x3a gives "3a".
std::string Md5Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

class RangerFaultsTest : public ranger_test::RangerTest {};

// One row of the fault table: the server's faults, optional extra settings, the expected result,
// and whether the target must exist afterwards.
struct FaultCase {
  const char* name;
  int64_t size;
  Faults faults;
  // May be empty; then the downloader keeps its defaults: one slice for a file of this size.
  std::function<void(Ranger&)> configure;
  Result expected;
  // When true, the target must also hold exactly the served data.
  bool target_expected;
};

TEST_F(RangerFaultsTest, FaultTable) {
  // 300007 bytes split into 4 fixed slices by the sliced settings below.
  const int64_t kSize = 300007;
  auto sliced = [](Ranger& r) {
    r.setThreadNum(4);
    r.setSlicePolicy(2, 4);
  };
  // Data that differs from the served file, used to build a digest that cannot match.
  const std::string other = MakeData(1000, 99);
  // Redirect targets for the cases below; both serve the same bytes (seed 11) as /f.bin.
  server_.AddData("/nolen.bin", MakeData(kSize, 11), Faults{.no_content_length = true});
  server_.AddData("/same.bin", MakeData(kSize, 11));
  const FaultCase cases[] = {
      {"one drop, then retried", kSize, Faults{.drop_after_bytes = 50000, .drop_times = 1}, sliced, SUCCESSED, true},
      {"drop every time", kSize, Faults{.drop_after_bytes = 50000}, sliced, SLICE_DOWNLOAD_FAILED, false},
      // A server may send the whole file for any range: one whole-file transfer takes over.
      {"range ignored, several slices", kSize, Faults{.ignore_range = true}, sliced, SUCCESSED, true},
      {"range ignored, drop every time", kSize, Faults{.drop_after_bytes = 50000, .ignore_range = true}, sliced,
       SLICE_DOWNLOAD_FAILED, false},
      {"range ignored, one whole-file slice", kSize, Faults{.ignore_range = true}, nullptr, SUCCESSED, true},
      // Slow enough that the reports of the whole-file transfer run while it writes.
      {"range ignored, slow server", kSize, Faults{.rate_limit = 200000, .ignore_range = true}, sliced, SUCCESSED,
       true},
      {"wrong Content-Range", kSize, Faults{.wrong_content_range = true}, sliced, SLICE_DOWNLOAD_FAILED, false},
      {"short body", kSize, Faults{.short_body_by = 10}, sliced, SLICE_DOWNLOAD_FAILED, false},
      {"no Content-Length", kSize, Faults{.no_content_length = true}, nullptr, NOT_CLEARLY_RESULT, false},
      {"no Content-Length, digest given", kSize, Faults{.no_content_length = true},
       [&](Ranger& r) { r.setHash(0, Md5Hex(MakeData(kSize, 11))); }, SUCCESSED, true},
      {"no Content-Length, digest wrong", kSize, Faults{.no_content_length = true},
       [&](Ranger& r) { r.setHash(0, Md5Hex(other)); }, HASH_VERIFY_NOT_PASS, false},
      {"Accept-Ranges none keeps its finished data", kSize, Faults{.accept_ranges_none = true}, sliced, SUCCESSED, true},
      {"Accept-Ranges none, drop every time", kSize, Faults{.drop_after_bytes = 1000, .accept_ranges_none = true},
       sliced, SLICE_DOWNLOAD_FAILED, false},
      {"redirect to the same file", kSize, Faults{.redirect_to = "/same.bin"}, sliced, SUCCESSED, true},
      {"redirect to a file without length", kSize, Faults{.redirect_to = "/nolen.bin"}, sliced, NOT_CLEARLY_RESULT, false},
      {"redirect to another scheme", kSize, Faults{.redirect_to = "file:///etc/passwd"}, sliced, FETCH_FILE_INFO_FAILED, false},
      // A loop ends after 10 redirects; the server would serve the file after its 40th.
      {"redirect loop", kSize, Faults{.redirect_to = "/f.bin", .redirect_times = 40}, sliced,
       FETCH_FILE_INFO_FAILED, false},
      {"HEAD refused", kSize, Faults{.head_status = 405}, sliced, FETCH_FILE_INFO_FAILED, false},
      {"HEAD refused, GET probe", kSize, Faults{.head_status = 405},
       [](Ranger& r) { r.setUseHeadMethod(false); }, SUCCESSED, true},
      {"Content-MD5 hex", kSize, Faults{.content_md5 = ContentMd5::kHex},
       [](Ranger& r) { r.setContentMd5Check(true); }, SUCCESSED, true},
      {"Content-MD5 Base64", kSize, Faults{.content_md5 = ContentMd5::kBase64},
       [](Ranger& r) { r.setContentMd5Check(true); }, SUCCESSED, true},
      {"Content-MD5 wrong", kSize, Faults{.content_md5_value = "kAFQmDzST7DWlj99KOF/cg=="},
       [](Ranger& r) { r.setContentMd5Check(true); }, HASH_VERIFY_NOT_PASS, false},
      {"Content-MD5 wrong, check off", kSize, Faults{.content_md5_value = "kAFQmDzST7DWlj99KOF/cg=="}, nullptr,
       SUCCESSED, true},
      {"hash SHA-256 upper case", kSize, Faults{}, nullptr, SUCCESSED, true},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = MakeData(static_cast<size_t>(c.size), 11);
    // /f.bin is served afresh with this case's faults, replacing the previous case's.
    server_.AddData("/f.bin", data, c.faults);
    server_.ClearLog();
    Ranger downloader;
    // With the callbacks the installer sets, so the progress and speed tasks run through
    // every fault, a re-plan included.
    InstallerCallbacks callbacks(downloader);
    if (c.configure) c.configure(downloader);
    // Upper-case hex SHA-256 of the served data, given as hash type 3, so the digest is accepted
    // in upper case.
    if (std::string(c.name) == "hash SHA-256 upper case") {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
      char hex[3];
      std::string text;
      for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof(hex), "%02X", out[i]);
        text += hex;
      }
      downloader.setHash(3, text);
    }
    const std::string target = Target();
    // Each case may take up to 20 s; the installer callbacks run the progress and speed tasks
    // through the case.
    EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), target, std::chrono::seconds(20), &callbacks), c.expected);
    EXPECT_EQ(Exists(target), c.target_expected);
    if (c.target_expected) {
      EXPECT_TRUE(ReadFile(target) == data);
    }
    if (c.expected == HASH_VERIFY_NOT_PASS) {
      // Data known to be wrong is not kept for a later start.
      EXPECT_FALSE(Exists(target + ".ranger"));
      EXPECT_FALSE(Exists(target + ".rgindex"));
    }
    // Emptied so that a partial file or index left by a failing case cannot be resumed by the next
    // one.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

TEST_F(RangerFaultsTest, OnlyTheProxyOptionIsUsedNeverTheEnvironments) {
  const std::string data = MakeData(70001, 5);
  server_.AddData("/f.bin", data);
  // A forward proxy: it serves the origin's URL, asked for in absolute form.
  devbackend::RangeServer proxy;
  ASSERT_NE(proxy.Start(), 0);
  proxy.AddData(server_.Url("/f.bin"), data);
  const std::string proxy_url = proxy.Url("");
  // Both proxy environment variables point at the proxy; they must have no effect.
  test_support::ScopedEnv http_proxy("http_proxy", proxy_url.c_str());
  test_support::ScopedEnv all_proxy("ALL_PROXY", proxy_url.c_str());
  for (bool option : {false, true}) {
    SCOPED_TRACE(option ? "proxy option set" : "no proxy option");
    server_.ClearLog();
    proxy.ClearLog();
    Ranger downloader;
    downloader.setThreadNum(2);
    downloader.setSlicePolicy(2, 2);
    if (option) downloader.setProxy(proxy_url);
    ASSERT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), SUCCESSED);
    EXPECT_TRUE(ReadFile(Target()) == data);
    // HEAD and two slices, all at the one peer the options name.
    EXPECT_EQ(server_.Log().size(), option ? 0u : 3u);
    EXPECT_EQ(proxy.Log().size(), option ? 3u : 0u);
    std::filesystem::remove(Target());
  }
}

TEST_F(RangerFaultsTest, FullDiskNeverEndsSuccessed) {
  // A 256 KiB tmpfs gives a disk that can be made full; where mounting is not allowed the test is
  // skipped.
  test_support::TmpfsMount tmpfs(dir_.path() / "tmpfs", 256);  // KiB
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting tmpfs is not allowed here";
  struct Case {
    const char* name;
    int64_t size;
    int64_t room;  // bytes the disk still takes when the download starts
    Faults faults;
    std::function<void(Ranger&)> configure;
    Result expected;
  };
  const Case cases[] = {
      // The cache is written when the transfer ends; all but its last 100 bytes fit, and the
      // end check finds them missing.
      {"the tail of the cache", 40960 + 100, 40960, Faults{}, nullptr, SLICE_DOWNLOAD_FAILED},
      // No cache: the server's small pieces are written as they come.
      {"small pieces without cache", 300000, 65536, Faults{.rate_limit = 60000},
       [](Ranger& r) {
         r.setThreadNum(4);
         r.setSlicePolicy(2, 4);
         r.setDiskCacheSize(0);
       },
       SLICE_DOWNLOAD_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier files, the filler included, are removed so the free space can be measured afresh.
    for (const auto& entry : std::filesystem::directory_iterator(tmpfs.path())) std::filesystem::remove(entry);
    const auto free_bytes = static_cast<int64_t>(std::filesystem::space(tmpfs.path()).available);
    ASSERT_GE(free_bytes, c.room);
    // The filler takes all but c.room bytes, and the next check confirms the free space is exactly
    // c.room.
    test_support::WriteFile(tmpfs.path() / "filler", std::string(static_cast<size_t>(free_bytes - c.room), 'f'));
    ASSERT_EQ(static_cast<int64_t>(std::filesystem::space(tmpfs.path()).available), c.room);

    server_.AddData("/f.bin", MakeData(static_cast<size_t>(c.size), 3), c.faults);
    Ranger downloader;
    if (c.configure) c.configure(downloader);
    const std::string target = (tmpfs.path() / "f.bin").string();
    EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), target), c.expected);
    // In both cases the disk runs out, the result is a failure, and no target is left.
    EXPECT_FALSE(Exists(target));
  }
}

TEST_F(RangerFaultsTest, NeverWritesMoreThanTheSizeItWasGiven) {
  // The caller was told the file has 100000 bytes; the server sends 300007 (a body that does not
  // end where it should), announced or not.
  const int64_t kLimit = 100000;
  struct Case {
    const char* name;
    int64_t size;
    Faults faults;
    Result expected;
    int gets;  // slice transfers made
  };
  // An announced size above the bound fails before any GET. An unknown size is fetched and fails
  // once the body passes the bound. A body within the bound with no length stays
  // NOT_CLEARLY_RESULT.
  const Case cases[] = {
      {"announced size within the bound", kLimit, Faults{}, SUCCESSED, 1},
      {"announced size above the bound", 300007, Faults{}, FILE_SIZE_EXCEEDED, 0},
      {"unknown size, longer body", 300007, Faults{.no_content_length = true}, FILE_SIZE_EXCEEDED, 1},
      {"unknown size, body within the bound", kLimit, Faults{.no_content_length = true}, NOT_CLEARLY_RESULT, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = MakeData(static_cast<size_t>(c.size), 17);
    server_.AddData("/f.bin", data, c.faults);
    server_.ClearLog();
    Ranger downloader;
    downloader.setMaxFileSize(kLimit);
    const std::string target = Target();
    EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), target), c.expected);
    EXPECT_EQ(Exists(target), c.expected == SUCCESSED);
    if (c.expected == SUCCESSED) {
      EXPECT_TRUE(ReadFile(target) == data);
    }
    std::error_code ec;
    // A partial file may or may not remain; if it does, it never holds more than the limit.
    const auto tmp_size = std::filesystem::file_size(target + ".ranger", ec);
    if (!ec) {
      EXPECT_LE(tmp_size, static_cast<uintmax_t>(kLimit));
    }
    int gets = 0;
    for (const auto& r : server_.Log()) gets += r.method == "GET";
    EXPECT_EQ(gets, c.gets);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

// The file-information request fails with 404.
TEST_F(RangerFaultsTest, HeadRetriedOnceThenFails) {
  server_.AddData("/f.bin", MakeData(100), Faults{.head_status = 404});
  Ranger downloader;
  EXPECT_EQ(Run(downloader, server_.Url("/f.bin"), Target()), FETCH_FILE_INFO_FAILED);
  int heads = 0;
  for (const auto& r : server_.Log()) heads += r.method == "HEAD";
  // The request is tried twice, then the download fails without creating a partial file.
  EXPECT_EQ(heads, 2);
  EXPECT_FALSE(Exists(Target() + ".ranger"));
}

}  // namespace
}  // namespace ranger
