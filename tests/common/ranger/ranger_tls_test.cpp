// Downloads over HTTPS (a TLS front with a test certificate before the loopback range server):
// the slices of a download share one TLS session and each other's connections, and a
// certificate of no trusted CA still fails. A test binary of its own: the trusted test CA
// (PLAYNOOK_CA_FILE) is read once per process, before the first transfer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "tests/common/ranger/ranger_test_util.h"
#include "tests/support/tls_front.h"
#include "tests/support/scoped_env.h"
#include "tools/devbackend/api/test_ca.h"

namespace ranger {
namespace {

using ranger_test::Exists;
using ranger_test::MakeData;
using test_support::ReadFile;

class RangerTlsTest : public ranger_test::RangerTest {
 protected:
  static void SetUpTestSuite() {
    certificates_dir_ = new test_support::TempDir;
    trusted_ = new devbackend::TestCertificates(devbackend::MakeTestCertificates(certificates_dir_->path() / "trusted"));
    // A CA of its own that nothing trusts.
    untrusted_ = new devbackend::TestCertificates(devbackend::MakeTestCertificates(certificates_dir_->path() / "other"));
    ca_file_ = new test_support::ScopedEnv("PLAYNOOK_CA_FILE", trusted_->ca_file.c_str());
  }
  static void TearDownTestSuite() {
    delete ca_file_;
    delete trusted_;
    delete untrusted_;
    delete certificates_dir_;
  }

  static test_support::TempDir* certificates_dir_;
  static devbackend::TestCertificates* trusted_;
  static devbackend::TestCertificates* untrusted_;
  static test_support::ScopedEnv* ca_file_;
};

test_support::TempDir* RangerTlsTest::certificates_dir_ = nullptr;
devbackend::TestCertificates* RangerTlsTest::trusted_ = nullptr;
devbackend::TestCertificates* RangerTlsTest::untrusted_ = nullptr;
test_support::ScopedEnv* RangerTlsTest::ca_file_ = nullptr;

// The file-information request makes the first handshake; every later connection of the
// download resumes its session, and connections are reused: a download never opens more
// connections than it runs transfers at once (the file-information request's connection goes
// on with the first slice). TLS 1.2, whose sessions resume any number of times.
TEST_F(RangerTlsTest, SlicesShareTheTlsSessionAndConnections) {
  const std::string data = MakeData(3 << 20, 11);
  server_.AddData("/f.bin", data);
  struct Case {
    int transfers;
    int slices;
  } cases[] = {{8, 8}, {4, 12}, {1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.transfers) + " transfers, " + std::to_string(c.slices) + " slices");
    test_support::TlsFront front(trusted_->cert_file, trusted_->key_file, server_.port(), true);
    ASSERT_NE(front.Start(), 0);
    server_.ClearLog();
    Ranger downloader;
    downloader.setThreadNum(c.transfers);
    downloader.setSlicePolicy(2, c.slices);
    const std::string target = Target("tls-" + std::to_string(c.transfers) + ".bin");
    ASSERT_EQ(Run(downloader, front.Url("/f.bin"), target), SUCCESSED);
    EXPECT_TRUE(ReadFile(target) == data);
    int gets = 0;
    for (const auto& r : server_.Log()) gets += r.method == "GET";
    EXPECT_EQ(gets, c.slices);
    EXPECT_GE(front.connections(), 1);
    EXPECT_LE(front.connections(), c.transfers);
    EXPECT_EQ(front.handshakes(), front.connections());
    EXPECT_EQ(front.resumed(), front.handshakes() - 1);
  }
}

TEST_F(RangerTlsTest, ACertificateOfNoTrustedCaFails) {
  server_.AddData("/f.bin", MakeData(1 << 20, 12));
  test_support::TlsFront front(untrusted_->cert_file, untrusted_->key_file, server_.port());
  ASSERT_NE(front.Start(), 0);
  Ranger downloader;
  downloader.setThreadNum(4);
  const std::string target = Target("untrusted.bin");
  EXPECT_EQ(Run(downloader, front.Url("/f.bin"), target), FETCH_FILE_INFO_FAILED);
  EXPECT_FALSE(Exists(target));
  EXPECT_FALSE(Exists(target + ".ranger"));
  EXPECT_GT(front.connections(), 0);
  EXPECT_EQ(front.handshakes(), 0);
  EXPECT_TRUE(server_.Log().empty());

  // The same server with the trusted certificate: the download goes through.
  test_support::TlsFront good(trusted_->cert_file, trusted_->key_file, server_.port());
  ASSERT_NE(good.Start(), 0);
  EXPECT_EQ(Run(downloader, good.Url("/f.bin"), target), SUCCESSED);
}

}  // namespace
}  // namespace ranger
