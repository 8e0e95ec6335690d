// SPDX-License-Identifier: MIT
// The process's one trust store: parsed once for many Requests, taken from
// libcurl's CA file and directory as they are on disk when a connection is
// set up, verifying by libcurl's rules, and shared safely by many threads
// and across fork.
#include <Tarvo/Request.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/FailingAllocator.h"
#include "support/HttpServer.h"
#include "support/PostOutcome.h"
#include "support/Process.h"
#include "support/ReadFile.h"
#include "support/Sanitizers.h"
#include "support/TemporaryFile.h"
#include "support/TestPki.h"
#include "support/TlsBackend.h"
#include "support/TransportStandIns.h"

namespace {

using TarvoTest::HttpServer;
using TarvoTest::Post;
using TarvoTest::PostOutcome;
using TarvoTest::ReadFile;
using TarvoTest::TestPki;
using TarvoTest::TlsSettings;

// A server whose CA the bundle does not hold (the code is the TLS
// library's).
PostOutcome PeerRejected() {
  return TarvoTest::TransferFailure(TarvoTest::ExpectedOfTls().untrustedCa);
}

PostOutcome BadCaFile() {
  return TarvoTest::TransferFailure(CURLE_SSL_CACERT_BADFILE);
}

// What the test servers answer a post to "/".
PostOutcome Ok() { return TarvoTest::Answered(200, "ok"); }

using TarvoTest::StoreIsShared;

// The parses of the bundle that the counts below see: OpenSSL's only, so on
// a libcurl on another TLS library, whose store is its own, none (the posts'
// outcomes are what the cases hold there).
int Counted(int parses) {
  return TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kOpenSsl
             ? parses
             : 0;
}

// A CA file of the test's own, in place of libcurl's default for as long as
// it lives, so that what parses it is counted from zero. Its first line
// names it, which is how its parses are told from others.
class TrustBundle {
 public:
  explicit TrustBundle(const std::string& contents)
      : path_(TarvoTest::TemporaryFile("")), trusted_(path_) {
    rewrite(contents);
  }

  // The same file (same inode) with other contents.
  void rewrite(const std::string& contents) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        << Marked(contents);
  }
  // A new file renamed over the old one, as package managers do it.
  void replace(const std::string& contents) const {
    const std::string next = path_ + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << Marked(contents);
    ASSERT_EQ(rename(next.c_str(), path_.c_str()), 0);
  }
  // What the file would hold with these contents.
  std::string Marked(const std::string& contents) const {
    return TarvoTest::BundleMarker(path_) + contents;
  }
  const std::string& path() const { return path_; }
  int loads() const { return TarvoTest::CaFileLoads(path_); }

 private:
  std::string path_;
  TarvoTest::TrustCaFile trusted_;
};

// A new Request's first post to `url`.
PostOutcome NewRequestPosts(const std::string& url) {
  return TarvoTest::PostOnNewRequest(url);
}

// What libcurl alone makes of the same post, with the CA file and directory
// it takes by default (the test's, while they are trusted): a new handle of
// its own, no shared store. As the outcome of a post.
PostOutcome LibcurlAlonePosts(const std::string& url) {
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return TarvoTest::BareText("no handle");
  return TarvoTest::LibcurlAlonePostsOn(handle, url);
}

// Two CA certificates' PEM texts made the same length (a comment line after
// the shorter one), so that a file can change from one to the other without
// its size changing.
std::pair<std::string, std::string> SameSize(std::string a, std::string b) {
  std::string& shorter = a.size() < b.size() ? a : b;
  const size_t longer = std::max(a.size(), b.size());
  if (shorter.size() < longer) {
    shorter += std::string(longer - shorter.size() - 1, '#') + "\n";
  }
  return {a, b};
}

timespec ModificationTime(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

// Gives the file the modification time it had (as cp -p and touch -r do).
void SetModificationTime(const std::string& path, const timespec& when) {
  const timespec times[2] = {when, when};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// OpenSSL's name for a CA in a hashed CA directory: its subject's hash.
std::string HashedName(const std::string& certificateFile) {
  FILE* file = std::fopen(certificateFile.c_str(), "r");
  EXPECT_NE(file, nullptr) << certificateFile;
  if (file == nullptr) return "";
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  EXPECT_NE(certificate, nullptr) << certificateFile;
  if (certificate == nullptr) return "";
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_subject_name_hash(certificate));
  X509_free(certificate);
  return name;
}

// A CA directory of the test's own in place of libcurl's default.
class TrustDirectory {
 public:
  TrustDirectory() : path_(MakeFolder()), trusted_(path_) {}
  ~TrustDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  static std::string MakeFolder() {
    char name[] = "/tmp/tarvo-ca-dir-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    return name;
  }
  std::string path_;
  TarvoTest::TrustCaPath trusted_;
};

class SharedTrustStore : public ::testing::Test {
 protected:
  const TestPki& pki = TestPki::Get();
  const std::string testCa = ReadFile(pki.caCert());
  const std::string rogueCa = ReadFile(pki.rogueCaCert());
  HttpServer server{TlsSettings{pki.serverCert(), pki.serverKey(), ""}};
};

TEST_F(SharedTrustStore, OneParseServesManyRequests) {
  const TrustBundle bundle(testCa);
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    Tarvo::Request request;
    EXPECT_EQ(request.post(server.url("/status/201"), "", {}).httpCode(), 201);
    EXPECT_EQ(request.post(server.url("/status/202"), "", {}).httpCode(), 202);
  }
  EXPECT_EQ(server.receivedCount(), 2u * kRequests);
  // Without the store every Request's connection parses it.
  EXPECT_EQ(bundle.loads(), Counted(StoreIsShared() ? 1 : kRequests));
}

// libcurl loads no CA file of its own beside the shared store, whatever it
// would take by default (from 8.17 on, a CA file set to none is its
// built-in one again).
TEST_F(SharedTrustStore, LibcurlLoadsNoCaFileOfItsOwn) {
  if (TarvoTest::LoadedTlsBackend() != TarvoTest::TlsBackend::kOpenSsl) {
    GTEST_SKIP() << "libcurl's own parses are counted through OpenSSL only";
  }
  const TrustBundle bundle(testCa);
  const int before = TarvoTest::CaFileParsesFromDisk();
  constexpr int kRequests = 3;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  }
  EXPECT_EQ(TarvoTest::CaFileParsesFromDisk() - before,
            StoreIsShared() ? 0 : kRequests);
}

// Where libcurl's connections hold twice as much, the shared store's
// connections give their TLS record buffers back while idle; elsewhere they
// keep OpenSSL's default.
TEST_F(SharedTrustStore, IdleConnectionsGiveBuffersBackWhereTheyAreLarge) {
  const TrustBundle bundle(testCa);
  const int before = TarvoTest::ContextsReleasingBuffers();
  constexpr int kRequests = 2;
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  }
  EXPECT_EQ(TarvoTest::ContextsReleasingBuffers() - before,
            TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kOpenSsl
                ? kRequests
                : 0);
}

// libcurl sets its verification flags on the context's own store, for every
// Request's first connection. Were that the shared store, connections on
// other threads would read it while it is written; OpenSSL is not built with
// ThreadSanitizer, so only this count can show it. The shared store is
// written only while it is built.
TEST_F(SharedTrustStore, NothingWritesTheStoreOnceItIsShared) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection has its own store";
  const TrustBundle bundle(testCa);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  }
  Tarvo::Request request;
  request.setClientCertificate(pki.clientCert("alice"), pki.clientKey("alice"));
  EXPECT_EQ(Post(request, server.url("/")), Ok());
  EXPECT_EQ(bundle.loads(), 1);
  EXPECT_EQ(TarvoTest::MostFlagWritesAfterLoading(bundle.path()), 0);
}

TEST_F(SharedTrustStore, BundleChangedOnDiskIsHonouredByTheNextNewConnection) {
  const TrustBundle bundle(rogueCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), PeerRejected());

  bundle.rewrite(rogueCa + testCa);
  Tarvo::Request connected;
  EXPECT_EQ(Post(connected, server.url("/")), Ok());

  // Checked only when a connection is set up: the open one stays as it was
  // made, a new Request sees the change.
  bundle.rewrite(rogueCa);
  EXPECT_EQ(Post(connected, server.url("/")), Ok());
  EXPECT_EQ(NewRequestPosts(server.url("/")), PeerRejected());

  bundle.replace(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  EXPECT_EQ(server.receivedCount(), 3u);
  EXPECT_EQ(bundle.loads(), Counted(4));
}

// Every way the CA file can come to hold another CA, each after a store was
// built from the one that trusts the server: the next new Request trusts
// what the file holds now, as libcurl would, however little the file's
// size and times show it.
TEST_F(SharedTrustStore, EveryChangeOfTheCaFileIsSeenByTheNextNewConnection) {
  const auto [trusted, other] = SameSize(testCa, rogueCa);
  const std::string elsewhere = TarvoTest::TemporaryFile("");
  const struct {
    const char* name;
    void (*change)(const TrustBundle&, const std::string& other,
                   const std::string& elsewhere);
  } cases[] = {
      {"rewritten in place, size and modification time kept (cp -p)",
       [](const TrustBundle& bundle, const std::string& next,
          const std::string&) {
         const timespec before = ModificationTime(bundle.path());
         bundle.rewrite(next);
         SetModificationTime(bundle.path(), before);
       }},
      {"replaced by rename, size and modification time kept",
       [](const TrustBundle& bundle, const std::string& next,
          const std::string&) {
         const timespec before = ModificationTime(bundle.path());
         const std::string staged = bundle.path() + ".staged";
         std::ofstream(staged, std::ios::binary) << bundle.Marked(next);
         SetModificationTime(staged, before);
         ASSERT_EQ(rename(staged.c_str(), bundle.path().c_str()), 0);
       }},
      {"made a symbolic link to another file of the same size and time",
       [](const TrustBundle& bundle, const std::string& next,
          const std::string& target) {
         const timespec before = ModificationTime(bundle.path());
         std::ofstream(target, std::ios::binary | std::ios::trunc)
             << bundle.Marked(next);
         SetModificationTime(target, before);
         const std::string link = bundle.path() + ".link";
         ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
         ASSERT_EQ(rename(link.c_str(), bundle.path().c_str()), 0);
       }},
      {"written twice in a row, the same size",
       [](const TrustBundle& bundle, const std::string& next,
          const std::string&) {
         bundle.rewrite(next);
         bundle.rewrite(next);
       }},
  };
  for (const auto& c : cases) {
    const TrustBundle bundle(trusted);
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok()) << c.name;
    c.change(bundle, other, elsewhere);
    EXPECT_EQ(LibcurlAlonePosts(server.url("/")), PeerRejected()) << c.name;
    EXPECT_EQ(NewRequestPosts(server.url("/")), PeerRejected()) << c.name;
    // And back: the file trusts the server again.
    bundle.rewrite(trusted);
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok()) << c.name;
  }
}

TEST_F(SharedTrustStore, BundleThatCannotBeLoadedFailsAsLibcurlFailsIt) {
  const TrustBundle bundle("not a certificate\n");
  EXPECT_EQ(NewRequestPosts(server.url("/")),
            TarvoTest::TransferFailure(
                TarvoTest::ExpectedOfTls().caFileWithoutCertificates));
  ASSERT_EQ(unlink(bundle.path().c_str()), 0);
  EXPECT_EQ(NewRequestPosts(server.url("/")), BadCaFile());
  // Not remembered as failed: the bundle, once there, is taken.
  bundle.replace(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  EXPECT_EQ(server.receivedCount(), 1u);
}

// A store that was built is not kept when the bundle it came from can no
// longer be loaded: what trusted the server then trusts nothing.
TEST_F(SharedTrustStore, BundleThatBreaksAfterAStoreWasBuiltFails) {
  const struct {
    const char* name;
    void (*breakIt)(const TrustBundle&);
    PostOutcome failure;
  } cases[] = {
      {"rewritten to no certificate",
       [](const TrustBundle& bundle) { bundle.rewrite("not a certificate\n"); },
       TarvoTest::TransferFailure(
           TarvoTest::ExpectedOfTls().caFileWithoutCertificates)},
      {"emptied",
       [](const TrustBundle& bundle) {
         std::ofstream(bundle.path(), std::ios::trunc);
       },
       TarvoTest::TransferFailure(
           TarvoTest::ExpectedOfTls().caFileWithoutCertificates)},
      {"removed",
       [](const TrustBundle& bundle) {
         ASSERT_EQ(unlink(bundle.path().c_str()), 0);
       },
       BadCaFile()},
  };
  for (const auto& c : cases) {
    const TrustBundle bundle(testCa);
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok()) << c.name;
    c.breakIt(bundle);
    EXPECT_EQ(NewRequestPosts(server.url("/")), c.failure) << c.name;
    EXPECT_EQ(NewRequestPosts(server.url("/")), c.failure) << c.name;
  }
}

// Comment lines that make a CA file `size` bytes larger (OpenSSL skips every
// line that is not part of a PEM block).
std::string Padding(size_t size) {
  const std::string line = std::string(1023, '#') + "\n";
  std::string padding;
  padding.reserve(size + line.size());
  while (padding.size() < size) padding += line;
  return padding;
}

// OpenSSL reads a CA file through stdio, line by line: a line counts up to
// its first NUL byte, and a line that starts with one ends the file. A new
// Request trusts what libcurl alone makes of the same bytes.
TEST_F(SharedTrustStore, NulBytesInTheCaFileCountAsLibcurlCountsThem) {
  const std::string nuls = std::string(4096, '\0') + "\n";
  std::string nulInBeginLine = testCa;
  nulInBeginLine.insert(nulInBeginLine.find('\n'), std::string("\0 x", 3));
  const struct {
    const char* name;
    std::string contents;
    bool trustedByOpenSsl;  // what libcurl alone makes of it there
  } cases[] = {
      {"another CA, a line of NULs, the test CA", rogueCa + nuls + testCa,
       false},
      {"the test CA, a line of NULs, another CA", testCa + nuls + rogueCa,
       true},
      {"a NUL inside the test CA's BEGIN line", nulInBeginLine, true},
  };
  for (const auto& c : cases) {
    const TrustBundle bundle(c.contents);
    const PostOutcome libcurl = LibcurlAlonePosts(server.url("/"));
    if (TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kOpenSsl) {
      EXPECT_EQ(libcurl == Ok(), c.trustedByOpenSsl)
          << c.name << ": " << TarvoTest::Describe(libcurl);
    }
    EXPECT_EQ(NewRequestPosts(server.url("/")), libcurl) << c.name;
  }
}

// A CA file larger than a copy may be (8 MiB) is not copied: every
// connection has OpenSSL load it, as libcurl alone does, with its verdict.
TEST_F(SharedTrustStore, CaFileTooLargeToCopyIsLoadedAsLibcurlLoadsIt) {
  const TrustBundle bundle(Padding(9u << 20) + testCa);
  const int before = TarvoTest::CaFileParsesFromDisk();
  const PostOutcome libcurl = LibcurlAlonePosts(server.url("/"));
  // wolfSSL refuses a CA file that large (libcurl 8.5.0 and 8.21.0 on
  // wolfSSL 5.5.4: "Problem with the SSL CA cert").
  if (TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kOpenSsl) {
    EXPECT_EQ(libcurl, Ok());
  }
  EXPECT_EQ(NewRequestPosts(server.url("/")), libcurl);
  EXPECT_EQ(NewRequestPosts(server.url("/")), libcurl);
  EXPECT_EQ(TarvoTest::CaFileParsesFromDisk() - before, Counted(3));
  EXPECT_EQ(TarvoTest::LiveStoresHolding(bundle.path()), 0);
}

// A device as the CA file is read as OpenSSL reads it for libcurl: /dev/zero
// gives a line that starts with a NUL, which ends it at once, with nothing
// in it. It is never read to its end, which it does not have.
TEST_F(SharedTrustStore, DeviceAsCaFileIsLoadedAsLibcurlLoadsIt) {
  // GnuTLS reads a CA file whole before it parses it.
  if (TarvoTest::LoadedTlsBackend() != TarvoTest::TlsBackend::kOpenSsl) {
    GTEST_SKIP() << "libcurl alone reads /dev/zero to no end here";
  }
  const TarvoTest::TrustCaFile zeros("/dev/zero");
  const PostOutcome libcurl = LibcurlAlonePosts(server.url("/"));
  EXPECT_EQ(libcurl, BadCaFile());
  EXPECT_EQ(NewRequestPosts(server.url("/")), libcurl);
}

// The CA file is compared with the copy in 16 KiB pieces as it is read: a
// change past the first pieces keeps what comes before it.
TEST_F(SharedTrustStore, ChangeFarIntoTheCaFileKeepsWhatComesBeforeIt) {
  const std::string padding = Padding(40000);
  const TrustBundle bundle(testCa + padding + "# the end\n");
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  bundle.rewrite(testCa + padding + rogueCa);
  EXPECT_EQ(LibcurlAlonePosts(server.url("/")), Ok());
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  // Shortened within the first piece, and then past it again.
  bundle.rewrite(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  bundle.rewrite(testCa + padding + testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
}

// Two CAs of one name (the test CA and the same name re-keyed, as system
// bundles hold after a re-key or a cross-signing) are both anchors, in
// either order: a server under each is trusted, as by libcurl alone.
TEST_F(SharedTrustStore, CasThatShareANameAreAllAnchors) {
  HttpServer underRekeyed{
      TlsSettings{pki.rekeyedServerCert(), pki.rekeyedServerKey(), ""}};
  const std::string rekeyedCa = ReadFile(pki.rekeyedCaCert());
  const std::string bundles[] = {testCa + rekeyedCa, rekeyedCa + testCa};
  for (const std::string& contents : bundles) {
    const TrustBundle bundle(contents);
    for (const std::string& url : {server.url("/"), underRekeyed.url("/")}) {
      const PostOutcome libcurl = LibcurlAlonePosts(url);
      if (TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kOpenSsl) {
        EXPECT_EQ(libcurl, Ok()) << url;
      }
      EXPECT_EQ(NewRequestPosts(url), libcurl) << url;
    }
  }
}

// No copy outlives the CA file it was parsed from: once the file is gone,
// unloadable, or too large to copy, the copy is freed (the connections that
// used it being closed), and the memory with it.
TEST_F(SharedTrustStore, NoCopyOutlivesTheCaFileItCameFrom) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  const std::string large = Padding(9u << 20);
  const struct {
    const char* name;
    std::string contents;  // empty: removed
    PostOutcome outcome;
  } cases[] = {
      {"removed", "", BadCaFile()},
      {"rewritten to no certificate", "not a certificate\n",
       TarvoTest::TransferFailure(
           TarvoTest::ExpectedOfTls().caFileWithoutCertificates)},
      {"rewritten to a NUL line before the CA", std::string(1, '\0') + testCa,
       TarvoTest::TransferFailure(
           TarvoTest::ExpectedOfTls().caFileWithoutCertificates)},
      {"made larger than a copy may be", large + testCa, Ok()},
  };
  for (const auto& c : cases) {
    const TrustBundle bundle(testCa);
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok()) << c.name;
    EXPECT_EQ(TarvoTest::LiveStoresHolding(bundle.path()), 1) << c.name;
    if (c.contents.empty()) {
      ASSERT_EQ(unlink(bundle.path().c_str()), 0);
    } else {
      bundle.rewrite(c.contents);
    }
    EXPECT_EQ(NewRequestPosts(server.url("/")), c.outcome) << c.name;
    EXPECT_EQ(TarvoTest::LiveStoresHolding(bundle.path()), 0) << c.name;
  }
}

// A libcurl built with a CA directory and no CA file (as some distributions
// build it) trusts what the directory holds: so does a new Request.
TEST_F(SharedTrustStore, CaDirectoryWithoutACaFileIsTrusted) {
  HttpServer underRogue{
      TlsSettings{pki.rogueServerCert(), pki.rogueServerKey(), ""}};
  const TarvoTest::TrustNoCaFile noCaFile;
  const TrustDirectory directory;
  std::ofstream(directory.path() + "/" + HashedName(pki.caCert()),
                std::ios::binary)
      << testCa;
  const struct {
    const char* name;
    std::string url;
    bool trusted;
  } cases[] = {
      {"a server of the CA in the directory", server.url("/"), true},
      {"a server of another CA", underRogue.url("/"), false},
  };
  for (const auto& c : cases) {
    const PostOutcome libcurl = LibcurlAlonePosts(c.url);
    EXPECT_EQ(libcurl == Ok(), c.trusted)
        << c.name << ": " << TarvoTest::Describe(libcurl);
    EXPECT_EQ(NewRequestPosts(c.url), libcurl) << c.name;
  }
}

// The bundle a symbolic link to a file elsewhere: the link followed when a
// connection is set up, its target gone and back again.
TEST_F(SharedTrustStore, BundleBehindASymbolicLinkIsFollowed) {
  const TrustBundle bundle(testCa);
  const std::string target = bundle.path() + ".target";
  std::ofstream(target, std::ios::binary) << bundle.Marked(testCa);
  ASSERT_EQ(unlink(bundle.path().c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), bundle.path().c_str()), 0);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  ASSERT_EQ(unlink(target.c_str()), 0);
  EXPECT_EQ(NewRequestPosts(server.url("/")), BadCaFile());
  std::ofstream(target, std::ios::binary) << bundle.Marked(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  ASSERT_EQ(unlink(target.c_str()), 0);
  EXPECT_EQ(NewRequestPosts(server.url("/")), BadCaFile());
}

// libcurl's CA directory holds CAs as files named by their subject's hash,
// looked up when a connection needs one. Each state of such a file is seen
// by the next new connection, as libcurl's own store (one per connection)
// sees it.
TEST_F(SharedTrustStore, CaDirectoryIsLookedUpForEveryNewConnection) {
  HttpServer underRogue{
      TlsSettings{pki.rogueServerCert(), pki.rogueServerKey(), ""}};
  const TrustBundle bundle(testCa);
  const TrustDirectory directory;
  const auto [rogue, test] = SameSize(rogueCa, testCa);
  const std::string noCertificate;
  const std::string hashed =
      directory.path() + "/" + HashedName(pki.rogueCaCert());
  const std::string url = underRogue.url("/");
  // Each state of the hashed file, and what libcurl alone makes of it.
  const struct {
    const char* name;
    const std::string* contents;  // null: no file
    bool trusted;
  } states[] = {
      {"no file in the folder", nullptr, false},
      {"added", &rogue, true},
      {"rewritten in place to another CA, time kept", &test, false},
      {"rewritten back", &rogue, true},
      {"emptied", &noCertificate, false},
      {"filled again", &rogue, true},
      {"removed", nullptr, false},
  };
  int trustedStates = 0;
  for (const auto& state : states) {
    if (state.contents == nullptr) {
      unlink(hashed.c_str());
    } else {
      const bool existed = access(hashed.c_str(), F_OK) == 0;
      const timespec before = existed ? ModificationTime(hashed) : timespec{};
      std::ofstream(hashed, std::ios::binary | std::ios::trunc)
          << *state.contents;
      if (existed) SetModificationTime(hashed, before);
    }
    const PostOutcome libcurl = LibcurlAlonePosts(url);
    EXPECT_EQ(libcurl == Ok(), state.trusted) << state.name;
    EXPECT_EQ(NewRequestPosts(url), libcurl) << state.name;
    // The CA file's anchors stay: the other server is trusted all along.
    EXPECT_EQ(NewRequestPosts(server.url("/")), Ok()) << state.name;
    trustedStates += state.trusted ? 1 : 0;
  }
  EXPECT_EQ(underRogue.receivedCount(), 2u * trustedStates);
}

// Any certificate in the store is an anchor, as libcurl has it: a store that
// holds an intermediate CA alone verifies a server under it.
TEST_F(SharedTrustStore, IntermediateCaAloneIsAnAnchor) {
  HttpServer underIntermediate{TlsSettings{pki.intermediateServerCert(),
                                           pki.intermediateServerKey(), ""}};
  const TrustBundle bundle(ReadFile(pki.intermediateCaCert()));
  EXPECT_EQ(NewRequestPosts(underIntermediate.url("/")), Ok());
  EXPECT_EQ(NewRequestPosts(underIntermediate.urlByName("/")), Ok());
  // The anchor does not make other servers trusted.
  EXPECT_EQ(NewRequestPosts(server.url("/")), PeerRejected());
  EXPECT_EQ(underIntermediate.receivedCount(), 2u);
}

// A client certificate issued by an intermediate CA is sent with that CA
// when the bundle holds it, as OpenSSL builds the chain from libcurl's own
// store: the server, which trusts the root only, takes it.
TEST_F(SharedTrustStore, ClientCertificateChainIsBuiltFromTheBundle) {
  // GnuTLS, mbedTLS and wolfSSL send what the certificate file holds, which
  // this server refuses (seen under libcurl 8.5.0 on each).
  if (TarvoTest::LoadedTlsBackend() != TarvoTest::TlsBackend::kOpenSsl) {
    GTEST_SKIP() << "only OpenSSL builds the chain from the bundle";
  }
  HttpServer requiringCertificates{
      TlsSettings{pki.serverCert(), pki.serverKey(), pki.caCert()}};
  const TrustBundle bundle(testCa + ReadFile(pki.intermediateCaCert()));
  Tarvo::Request request;
  request.setClientCertificate(pki.clientCert("carol"), pki.clientKey("carol"));
  EXPECT_EQ(Post(request, requiringCertificates.url("/")), Ok());
  EXPECT_EQ(requiringCertificates.receivedCount(), 1u);
}

TEST_F(SharedTrustStore, DisposeReleasesTheStore) {
  const TrustBundle bundle(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  Tarvo::Request::Dispose();
  Tarvo::Request::Init();
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  EXPECT_EQ(bundle.loads(), Counted(2));
}

// Sixteen threads create Requests and set up connections at the same time
// while the bundle is replaced under them again and again; each replacement
// trusts the server, so every post must succeed, and a store dropped while a
// connection still uses it must stay alive for that connection. One parse
// at most for each state the bundle was in.
TEST_F(SharedTrustStore, SixteenThreadsConnectWhileTheBundleIsReplaced) {
  const TrustBundle bundle(testCa);
  server.stopRecording();
  constexpr int kThreads = 16;
  // Where the store is not shared, every connection parses the bundle and
  // makes its own TLS context: ten rounds of sixteen such handshakes at once
  // ran a post into its 3 s on a loaded two-core machine (8.5.0 on mbedTLS),
  // and what is checked there, one load per connection, needs no more.
  const int kRequestsEach = TARVO_TEST_SANITIZED || !StoreIsShared() ? 4 : 10;
  constexpr int kReplacements = 40;
  std::promise<void> start;
  const std::shared_future<void> started = start.get_future().share();
  std::atomic<int> succeeded{0};
  std::atomic<int> finished{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      started.wait();
      for (int i = 0; i < kRequestsEach; ++i) {
        const PostOutcome outcome = NewRequestPosts(server.url("/"));
        if (outcome == Ok()) {
          ++succeeded;
        } else {
          errors[t] = TarvoTest::Describe(outcome);
        }
      }
      ++finished;
    });
  }
  int replaced = 0;
  start.set_value();
  for (; replaced < kReplacements && finished < kThreads; ++replaced) {
    bundle.replace(replaced % 2 == 0 ? testCa + rogueCa : testCa);
    std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(succeeded, kThreads * kRequestsEach);
  if (StoreIsShared()) {
    EXPECT_GE(bundle.loads(), 1);
    EXPECT_LE(bundle.loads(), replaced + 1);
  } else {
    EXPECT_EQ(bundle.loads(), Counted(kThreads * kRequestsEach));
  }
}

// Makes the parses of one test bundle wait, in whatever thread parses it,
// until released (test-only: a parse held this way holds nothing of
// OpenSSL's).
class HeldParses {
 public:
  explicit HeldParses(const std::string& path, int most = 1 << 30)
      : hold_(path, most) {}
  bool waitUntilOneIsHeld() const {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (TarvoTest::HeldParseCount() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  static constexpr std::chrono::seconds kBound{20};

 private:
  TarvoTest::HoldParsesOf hold_;
};

// A connection whose bundle reads as the store was built from does not wait
// for another thread's parse of other contents, however long that takes.
TEST_F(SharedTrustStore, UnchangedBundleDoesNotWaitForAParseElsewhere) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  const TrustBundle bundle(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  bundle.rewrite(testCa + rogueCa);
  std::future<PostOutcome> slow;
  {
    HeldParses held(bundle.path());
    slow = std::async(std::launch::async,
                      [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(held.waitUntilOneIsHeld());
    bundle.rewrite(testCa);
    std::future<PostOutcome> quick = std::async(
        std::launch::async, [&] { return NewRequestPosts(server.url("/")); });
    const bool finished =
        quick.wait_for(HeldParses::kBound) == std::future_status::ready;
    TarvoTest::ReleaseHeldParses();
    EXPECT_TRUE(finished) << "waited for the held parse";
    EXPECT_EQ(quick.get(), Ok());
  }
  EXPECT_EQ(slow.get(), Ok());
}

// Waits (bounded) until some thread closes the file at `path` after reading
// it, from the moment the object was made.
class ReadsOf {
 public:
  explicit ReadsOf(const std::string& path)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE), 0);
  }
  ~ReadsOf() { close(fd_); }
  ReadsOf(const ReadsOf&) = delete;
  ReadsOf& operator=(const ReadsOf&) = delete;
  void forget() const {
    char events[4096];
    while (read(fd_, events, sizeof events) > 0) {
    }
  }
  bool waitForOne() const {
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 20000) != 1) return false;
    forget();
    return true;
  }

 private:
  int fd_;
};

// A connection that read the bundle while another thread parsed older bytes
// parses, when its turn comes, the bundle as it is then, not the bytes it
// read before: the newest bytes are published, and a connection after it
// finds them unchanged. One parse for each state the parses met.
TEST_F(SharedTrustStore, ParseWhoseTurnComesLateTakesTheBundleAsItIsThen) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  const TrustBundle bundle(testCa);
  std::future<PostOutcome> first;
  std::future<PostOutcome> late;
  {
    HeldParses held(bundle.path());
    first = std::async(std::launch::async,
                       [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(held.waitUntilOneIsHeld());
    const ReadsOf reads(bundle.path());
    bundle.rewrite(testCa + rogueCa);
    reads.forget();
    late = std::async(std::launch::async,
                      [&] { return NewRequestPosts(server.url("/")); });
    const bool read = reads.waitForOne();
    bundle.rewrite(rogueCa + testCa);
    TarvoTest::ReleaseHeldParses();
    ASSERT_TRUE(read) << "the second connection never read the bundle";
  }
  EXPECT_EQ(first.get(), Ok());
  EXPECT_EQ(late.get(), Ok());
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  EXPECT_EQ(bundle.loads(), 2);
}

// A connection that finds the CA file changed while another thread parses
// it waits for that parse a while (1 s) at most, then parses what
// it read itself: a parse (or a read on a hung file system) that does not
// end holds no other post past its limit.
TEST_F(SharedTrustStore, ParseElsewhereThatDoesNotEndHoldsNoOtherPost) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  const TrustBundle bundle(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  bundle.rewrite(testCa + rogueCa);
  std::future<PostOutcome> held;
  {
    HeldParses parse(bundle.path(), 1);
    held = std::async(std::launch::async,
                      [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(parse.waitUntilOneIsHeld());
    bundle.rewrite(rogueCa + testCa);
    std::future<PostOutcome> other = std::async(
        std::launch::async, [&] { return NewRequestPosts(server.url("/")); });
    const bool finished =
        other.wait_for(HeldParses::kBound) == std::future_status::ready;
    TarvoTest::ReleaseHeldParses();
    EXPECT_TRUE(finished) << "waited for the held parse";
    EXPECT_EQ(other.get(), Ok());
  }
  EXPECT_EQ(held.get(), Ok());
}

// Connections that waited for a parse and find other bytes than theirs
// published at its end take turns: one parses the file, the next finds those
// bytes published and takes them. One parse for each state the parses met.
TEST_F(SharedTrustStore, ConnectionsThatWaitedParseOneAtATime) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  const TrustBundle bundle(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  bundle.rewrite(testCa + rogueCa);
  std::future<PostOutcome> first;
  std::vector<std::future<PostOutcome>> waiting;
  {
    HeldParses held(bundle.path(), 1);
    first = std::async(std::launch::async,
                       [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(held.waitUntilOneIsHeld());
    const ReadsOf reads(bundle.path());
    bundle.rewrite(rogueCa + testCa);
    reads.forget();
    // One after the other: inotify merges two closes that come together.
    bool read = true;
    for (int i = 0; i < 2 && read; ++i) {
      waiting.push_back(std::async(std::launch::async, [&] {
        return NewRequestPosts(server.url("/"));
      }));
      read = reads.waitForOne();
    }
    TarvoTest::ReleaseHeldParses();
    ASSERT_TRUE(read) << "the waiting connections never read the bundle";
  }
  EXPECT_EQ(first.get(), Ok());
  for (auto& post : waiting) EXPECT_EQ(post.get(), Ok());
  EXPECT_EQ(bundle.loads(), 3);
}

// fork while another thread parses the bundle: that thread does not go on
// in the child, and the child's new Requests still connect.
// Forks a child that posts once through a new Request to `url` and exits 0
// when that post succeeds; true when it did, within HeldParses::kBound (the
// child is killed past it). `inChild` runs in the child first.
bool ChildPostsOnce(const std::string& url, void (*inChild)()) {
  const pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child < 0) return false;
  if (child == 0) {
    inChild();
    const bool posted = NewRequestPosts(url) == Ok();
    _exit(posted ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + HeldParses::kBound;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not finish its post";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "child status " << status;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Polls, 20 s at most, until `held` says yes.
bool WaitUntil(bool (*held)()) {
  const auto deadline = std::chrono::steady_clock::now() + HeldParses::kBound;
  while (!held()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// GCC 12's sanitizer runtimes do not hold their allocators' locks across
// fork: a child forked while another thread allocates can hang in its first
// malloc, whatever the library does. AddressSanitizer's child hung in
// SizeClassAllocator64 in about half the runs, ThreadSanitizer's in the spin
// lock of its metadata allocator (DenseSlabAlloc::Refill) in about a
// quarter (clang 14's ASan, which the asan preset builds with, is skipped
// alike); the plain build runs the fork cases.
#if TARVO_TEST_SANITIZED
#define SKIP_FORK_UNDER_SANITIZER() \
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe"
#else
#define SKIP_FORK_UNDER_SANITIZER() (void)0
#endif

TEST_F(SharedTrustStore, ChildForkedDuringAParseConnects) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  SKIP_FORK_UNDER_SANITIZER();
  const TrustBundle bundle(testCa);
  std::future<PostOutcome> parsing;
  {
    HeldParses held(bundle.path());
    parsing = std::async(std::launch::async,
                         [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(held.waitUntilOneIsHeld());
    EXPECT_TRUE(ChildPostsOnce(server.url("/"), TarvoTest::ReleaseHeldParses));
  }
  EXPECT_EQ(parsing.get(), Ok());
}

// fork while another thread looks an issuer up in the shared copy: the
// lookup holds no lock the child needs, and the child's new Requests
// connect through the same copy.
TEST_F(SharedTrustStore, ChildForkedDuringALookupConnects) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  SKIP_FORK_UNDER_SANITIZER();
  const TrustBundle bundle(testCa);
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  std::future<PostOutcome> looking;
  {
    const TarvoTest::HoldNameComparisonOf held(bundle.path());
    looking = std::async(std::launch::async,
                         [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(WaitUntil(TarvoTest::ComparisonIsHeld));
    EXPECT_TRUE(ChildPostsOnce(server.url("/"), [] {}));
    TarvoTest::ReleaseHeldComparison();
  }
  EXPECT_EQ(looking.get(), Ok());
  EXPECT_EQ(bundle.loads(), 1);
}

// The test's own fork handlers: its prepare handler runs before the
// library's (those registered later run first), its parent handler after
// the library's. `forking`: a fork has begun; `forked`: it is done.
std::atomic<bool> forking{false};
std::atomic<bool> forked{false};
void RegisterForkWatch() {
  static const bool registered =
      pthread_atfork([] { forking = true; }, [] { forked = true; }, nullptr) ==
      0;
  ASSERT_TRUE(registered);
}

// fork waits while another thread is inside the store's lock, so that the
// child finds what it guards whole: here a thread publishes the copy of a CA
// file whose path is long enough that storing it allocates, and is held in
// that allocation; the child must be forked after it is done.
TEST_F(SharedTrustStore, ChildForkedWhileACopyIsPublishedFindsItDone) {
  if (!StoreIsShared()) GTEST_SKIP() << "every connection parses its own";
  SKIP_FORK_UNDER_SANITIZER();
  { const Tarvo::Request first; }  // the library's handlers are in
  RegisterForkWatch();
  char folder[] = "/tmp/tarvo-long-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  std::string path = folder;
  for (int i = 0; i < 5; ++i) {
    path += "/" + std::string(250, 'a');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  path += "/ca.pem";
  std::ofstream(path, std::ios::binary) << testCa;
  {
    const TarvoTest::TrustCaFile trusted(path);
    // The path's two copies of that size: the connection's own, then the
    // published one, made under the lock.
    const TarvoTest::HoldAllocation held(path.size() + 1, 2);
    std::future<PostOutcome> publishing = std::async(
        std::launch::async, [&] { return NewRequestPosts(server.url("/")); });
    ASSERT_TRUE(WaitUntil(TarvoTest::AllocationIsHeld));
    forking = false;
    forked = false;
    // Once the fork has begun, the held thread is let go when the fork is
    // done (it went on without waiting for the lock) or after 200 ms (it
    // waits, as it should, and the thread must leave the lock for it).
    std::thread releaser([] {
      (void)WaitUntil([] { return forking.load(); });
      const auto bound =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!forked && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      TarvoTest::ReleaseHeldAllocation();
    });
    // The child exits there: what is checked is that fork waited for the
    // publishing thread to leave the store's lock. A post from it would go on
    // into OpenSSL while that thread, let go, may be inside OpenSSL's own
    // locks at the fork, the hazard of a child of a threaded process that is
    // OpenSSL's, not the store's (it hung about one child in ten).
    EXPECT_TRUE(ChildPostsOnce(
        server.url("/"), [] { _exit(TarvoTest::AllocationIsHeld() ? 2 : 0); }));
    releaser.join();
    EXPECT_EQ(publishing.get(), Ok());
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The child's half of the case below: a thread makes the process's first
// Request, and is held in the library's one-time set-up while the main
// thread forks; the child makes a Request of its own and posts.
TEST_F(SharedTrustStore, DISABLED_ForkedDuringTheSetUpProbe) {
  if (std::getenv("TARVO_TEST_HOLD_VERSION_INFO") == nullptr) {
    GTEST_SKIP() << "runs only as the child of a test";
  }
  const TrustBundle bundle(testCa);
  std::thread first([] { Tarvo::Request request; });
  const bool held = WaitUntil(TarvoTest::VersionInfoIsHeld);
  EXPECT_TRUE(held) << "no thread reached the set-up";
  if (held && ChildPostsOnce(server.url("/"), [] {})) {
    std::printf("the child posted\n");
  }
  TarvoTest::ReleaseHeldVersionInfo();
  first.join();
}

// A child forked while another thread runs the library's one-time set-up
// (what it learns of libcurl, the lookup and the fork handlers it makes) does
// that set-up again for itself, rather than waiting for a thread it does not
// have.
TEST_F(SharedTrustStore, ChildForkedDuringTheFirstSetUpConnects) {
  SKIP_FORK_UNDER_SANITIZER();
  const TarvoTest::ProcessResult child = TarvoTest::RunTestInChild(
      "SharedTrustStore.DISABLED_ForkedDuringTheSetUpProbe",
      {"TARVO_TEST_HOLD_VERSION_INFO=1"}, std::chrono::seconds(60));
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("the child posted"), std::string::npos)
      << child.out << child.err;
}

// On wolfSSL, libcurl loads its CA file and directory with one call, which
// costs about a parse of the file for each entry of the directory; no
// connection of a Request loads them so, and each trusts what libcurl's would.
TEST_F(SharedTrustStore, CaFileAndDirectoryAreNotLoadedInOneCall) {
  const TrustBundle bundle(rogueCa);
  const TrustDirectory directory;
  std::ofstream(directory.path() + "/" + HashedName(pki.caCert()),
                std::ios::binary)
      << testCa;
  const bool wolfSsl =
      TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kWolfSsl;
  const int before = TarvoTest::CaFileAndDirectoryLoadsTogether();
  const int directoriesBefore = TarvoTest::CaDirectoryLoads();
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  EXPECT_EQ(NewRequestPosts(server.url("/")), Ok());
  // The counts see libcurl's loads, not the library's: libcurl loads neither
  // the two together nor the directory alone.
  EXPECT_EQ(TarvoTest::CaFileAndDirectoryLoadsTogether(), before);
  EXPECT_EQ(TarvoTest::CaDirectoryLoads(), directoriesBefore);
  // What the counts see of libcurl's own load, on wolfSSL.
  EXPECT_EQ(LibcurlAlonePosts(server.url("/")), Ok());
  EXPECT_EQ(TarvoTest::CaFileAndDirectoryLoadsTogether(),
            before + (wolfSsl ? 1 : 0));
  EXPECT_EQ(TarvoTest::CaDirectoryLoads(),
            directoriesBefore + (wolfSsl ? 1 : 0));
}

// The CA file and directory, each present, empty or missing, trust and fail
// as libcurl's own load of the two. On wolfSSL that is one call for both:
// a file it cannot load fails the connection before the directory counts,
// an empty directory beside a loadable file does not, a missing one does.
TEST_F(SharedTrustStore, CaFileAndDirectoryTogetherFailAsLibcurlFailsThem) {
  const std::string folderWithCa = TarvoTest::TemporaryFile("") + ".dir";
  const std::string emptyFolder = TarvoTest::TemporaryFile("") + ".dir";
  ASSERT_EQ(mkdir(folderWithCa.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(emptyFolder.c_str(), 0700), 0);
  std::ofstream(folderWithCa + "/" + HashedName(pki.caCert()), std::ios::binary)
      << testCa;
  const std::string noFolder = emptyFolder + ".missing";
  const std::string noCertificate = "no certificate here\n";
  const PostOutcome unloadable = TarvoTest::TransferFailure(
      TarvoTest::ExpectedOfTls().caFileWithoutCertificates);
  const struct {
    const char* name;
    const std::string* file;  // null: no file there
    const std::string& folder;
    PostOutcome wolfSsl;  // what libcurl on wolfSSL makes of it
  } cases[] = {
      {"the CA in the file, empty folder", &testCa, emptyFolder, Ok()},
      {"the CA in the file, no folder", &testCa, noFolder, BadCaFile()},
      {"the CA in the folder", &rogueCa, folderWithCa, Ok()},
      {"the CA nowhere, empty folder", &rogueCa, emptyFolder, PeerRejected()},
      {"no certificate in the file, the CA in the folder", &noCertificate,
       folderWithCa, unloadable},
      {"no file, the CA in the folder", nullptr, folderWithCa, BadCaFile()},
  };
  const bool wolfSsl =
      TarvoTest::LoadedTlsBackend() == TarvoTest::TlsBackend::kWolfSsl;
  for (const auto& c : cases) {
    const TrustBundle bundle(c.file != nullptr ? *c.file : "");
    if (c.file == nullptr) unlink(bundle.path().c_str());
    const TarvoTest::TrustCaPath folder(c.folder);
    const PostOutcome libcurl = LibcurlAlonePosts(server.url("/"));
    if (wolfSsl) {
      EXPECT_EQ(libcurl, c.wolfSsl) << c.name;
    }
    EXPECT_EQ(NewRequestPosts(server.url("/")), libcurl) << c.name;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folderWithCa, ignored);
  std::filesystem::remove_all(emptyFolder, ignored);
}

}  // namespace
