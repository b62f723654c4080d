// A throw-away certificate authority and a loopback server certificate, made with OpenSSL.
#pragma once

#include <filesystem>

namespace devbackend {

struct TestCertificates {
  std::filesystem::path ca_file;    // PEM certificate of the test CA (give it as PLAYNOOK_CA_FILE)
  std::filesystem::path cert_file;  // PEM server certificate for 127.0.0.1 and localhost
  std::filesystem::path key_file;   // PEM private key of the server certificate (mode 0600)
};

// Writes ca.pem, server.pem and server.key into dir (created when missing). Throws
// std::runtime_error when OpenSSL or the file system fails.
TestCertificates MakeTestCertificates(const std::filesystem::path& dir);

}  // namespace devbackend
