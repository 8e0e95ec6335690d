// SPDX-License-Identifier: MIT
// Where the tests find the certificates and keys made for their run.
#pragma once

#include <string>

namespace TarvoTest {

// Certificates and keys made for this test run by scripts/make-test-pki.sh
// (valid for two days), in a temporary folder that is removed when the
// process ends. Nothing of it is committed. All keys are unencrypted PEM
// except lockedClientKey().
class TestPki {
 public:
  // The one PKI of this process, made on first use.
  static const TestPki& Get();

  std::string caCert() const { return file("ca.pem"); }
  // The CA that nobody trusts.
  std::string rogueCaCert() const { return file("rogue-ca.pem"); }
  // For localhost and 127.0.0.1, signed by the test CA.
  std::string serverCert() const { return file("server.pem"); }
  std::string serverKey() const { return file("server.key"); }
  // For other.example only, signed by the test CA.
  std::string otherHostCert() const { return file("other-host.pem"); }
  std::string otherHostKey() const { return file("other-host.key"); }
  // For localhost and 127.0.0.1, signed by a second CA that nobody trusts.
  std::string rogueServerCert() const { return file("rogue-server.pem"); }
  std::string rogueServerKey() const { return file("rogue-server.key"); }
  // A CA with the test CA's name and a key of its own (as after a re-key),
  // and a server for localhost and 127.0.0.1 signed by it.
  std::string rekeyedCaCert() const { return file("rekeyed-ca.pem"); }
  std::string rekeyedServerCert() const { return file("rekeyed-server.pem"); }
  std::string rekeyedServerKey() const { return file("rekeyed-server.key"); }
  // A CA signed by the test CA, and a server for localhost and 127.0.0.1
  // signed by it (its certificate file holds that one certificate alone).
  std::string intermediateCaCert() const { return file("intermediate-ca.pem"); }
  std::string intermediateServerCert() const {
    return file("intermediate-server.pem");
  }
  std::string intermediateServerKey() const {
    return file("intermediate-server.key");
  }
  // Client certificates with the common names "alice" and "bob", signed by
  // the test CA, one signed by the untrusted CA ("mallory"), and one signed
  // by the intermediate CA ("carol"; its file holds that certificate alone).
  std::string clientCert(const std::string& name) const {
    return file("client-" + name + ".pem");
  }
  std::string clientKey(const std::string& name) const {
    return file("client-" + name + ".key");
  }
  // alice's key, encrypted with the pass phrase "secret".
  std::string lockedClientKey() const {
    return file("client-alice-locked.key");
  }

  const std::string& folder() const { return folder_; }

 private:
  TestPki();
  ~TestPki();
  std::string file(const std::string& name) const {
    return folder_ + "/" + name;
  }
  std::string folder_;
};

}  // namespace TarvoTest
