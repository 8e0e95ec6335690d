#include "TestPki.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace TarvoTest {
namespace {

void Run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test PKI step failed: " + command);
  }
}

}  // namespace

const TestPki& TestPki::Get() {
  static const TestPki pki;
  return pki;
}

TestPki::TestPki() {
  char tmpl[] = "/tmp/tarvo-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = tmpl;
  const std::string in = "cd '" + folder_ + "' && ";
  const std::string newKey =
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes ";

  // Two self-signed CAs, one trusted by the tests and one by nobody.
  for (const std::string ca : {"ca", "rogue-ca"}) {
    Run(in + newKey + "-x509 -days 2 -keyout " + ca + ".key -out " + ca +
        ".pem -subj '/CN=Tarvo " + ca +
        "' -addext basicConstraints=critical,"
        "CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  // An intermediate CA under the trusted one.
  std::ofstream(folder_ + "/intermediate-ca.ext")
      << "basicConstraints=critical,CA:TRUE\n"
         "keyUsage=critical,keyCertSign,cRLSign\n";
  Run(in + newKey +
      "-keyout intermediate-ca.key -out intermediate-ca.csr -subj '/CN=Tarvo "
      "intermediate-ca'");
  Run(in +
      "openssl x509 -req -in intermediate-ca.csr -CA ca.pem -CAkey ca.key "
      "-CAcreateserial -days 2 -extfile intermediate-ca.ext -out "
      "intermediate-ca.pem");

  std::ofstream(folder_ + "/server.ext")
      << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
         "extendedKeyUsage=serverAuth\n";
  std::ofstream(folder_ + "/other-host.ext")
      << "subjectAltName=DNS:other.example\nextendedKeyUsage=serverAuth\n";
  std::ofstream(folder_ + "/client.ext") << "extendedKeyUsage=clientAuth\n";

  struct Leaf {
    const char* name;
    const char* commonName;
    const char* ca;
    const char* ext;
  };
  const Leaf leaves[] = {
      {"server", "localhost", "ca", "server.ext"},
      {"other-host", "other.example", "ca", "other-host.ext"},
      {"rogue-server", "localhost", "rogue-ca", "server.ext"},
      {"intermediate-server", "localhost", "intermediate-ca", "server.ext"},
      {"client-alice", "alice", "ca", "client.ext"},
      {"client-bob", "bob", "ca", "client.ext"},
      {"client-mallory", "mallory", "rogue-ca", "client.ext"},
      {"client-carol", "carol", "intermediate-ca", "client.ext"},
  };
  for (const Leaf& leaf : leaves) {
    const std::string name = leaf.name;
    const std::string ca = leaf.ca;
    Run(in + newKey + "-keyout " + name + ".key -out " + name +
        ".csr -subj '/CN=" + leaf.commonName + "'");
    Run(in + "openssl x509 -req -in " + name + ".csr -CA " + ca +
        ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -extfile " +
        leaf.ext + " -out " + name + ".pem");
  }
  Run(in +
      "openssl pkey -in client-alice.key -aes256 -passout pass:secret "
      "-out client-alice-locked.key");
}

TestPki::~TestPki() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace TarvoTest
