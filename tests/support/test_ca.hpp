#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vesperil::testing {

// A certificate authority made at test time (EC P-256, SHA-256), so TLS tests need
// no files checked in. The CA certificate is also written to a temporary file, for
// SSL_CERT_FILE or WebSocketOptions::ca_file; the file goes away with the object.
class TestCa {
 public:
  struct Issued {
    std::string cert_pem;  // the server certificate
    std::string key_pem;   // its private key (PKCS#8)
  };

  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& ca_pem() const;
  const std::string& ca_file() const;

  // A server certificate for `names`, each a DNS name or an IP literal (the
  // subject alternative names), valid from an hour ago for a day.
  Issued Issue(const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesperil::testing
