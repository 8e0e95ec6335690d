#include <Tarvo/internal/TrustStore.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace Tarvo::internal {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// libcurl reports its built-in CA file and CA directory from 7.84.0 on; older
// headers lack the names, not the numbers, which libcurl never changes.
#if LIBCURL_VERSION_NUM >= 0x075400
constexpr CURLINFO kBuiltInCaFile = CURLINFO_CAINFO;
constexpr CURLINFO kBuiltInCaPath = CURLINFO_CAPATH;
#else
constexpr CURLINFO kBuiltInCaFile = static_cast<CURLINFO>(CURLINFO_STRING + 61);
constexpr CURLINFO kBuiltInCaPath = static_cast<CURLINFO>(CURLINFO_STRING + 62);
#endif

// Whether the libcurl loaded at run time (which may be older than the headers
// this was compiled with) can say which bundle it would load. An older one
// loads its own, as it always has: the store would not know what to trust.
bool TransportReportsItsBundle() {
  static const bool reports =
      curl_version_info(CURLVERSION_NOW)->version_num >= 0x075400;
  return reports;
}

// The SSL_CTX that libcurl hands to the callback is one of this code's only
// when libcurl runs on the OpenSSL this library is built against.
bool TransportUsesOpenSsl() {
  static const bool openssl = [] {
    const char* version = curl_version_info(CURLVERSION_NOW)->ssl_version;
    char expected[32];
    std::snprintf(expected, sizeof expected, "OpenSSL/%d.",
                  OPENSSL_VERSION_MAJOR);
    return version != nullptr &&
           std::strncmp(version, expected, std::strlen(expected)) == 0;
  }();
  return openssl;
}

// A path libcurl may or may not have (null: none).
struct Location {
  bool given = false;
  std::string path;

  bool operator==(const Location& other) const {
    return given == other.given && path == other.path;
  }
};

// What tells a changed file or directory from the one the store was built
// from: which file it is, its size and when it was last modified.
struct Stamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long seconds = 0;
  long nanoseconds = 0;

  bool operator==(const Stamp& other) const {
    return present == other.present && device == other.device &&
           inode == other.inode && size == other.size &&
           seconds == other.seconds && nanoseconds == other.nanoseconds;
  }
};

Stamp StampOf(const Location& location) {
  Stamp stamp;
  struct stat status {};
  if (!location.given || stat(location.path.c_str(), &status) != 0) {
    return stamp;
  }
  stamp.present = true;
  stamp.device = status.st_dev;
  stamp.inode = status.st_ino;
  stamp.size = status.st_size;
  stamp.seconds = status.st_mtim.tv_sec;
  stamp.nanoseconds = status.st_mtim.tv_nsec;
  return stamp;
}

// The bundle libcurl would load for a new easy handle, and its state.
struct Source {
  Location caFile;
  Location caPath;
  Stamp fileStamp;
  Stamp pathStamp;

  bool operator==(const Source& other) const {
    return caFile == other.caFile && caPath == other.caPath &&
           fileStamp == other.fileStamp && pathStamp == other.pathStamp;
  }
};

Location Copy(const char* path) {
  Location location;
  if (path != nullptr) {
    location.given = true;
    location.path = path;
  }
  return location;
}

// libcurl's built-in CA file and CA directory (what a handle reports however
// its own options are set), stamped before the store is loaded, so that a
// change made while it loads is seen by the next connection.
Source ReadSource(CURL* handle) {
  char* caFile = nullptr;
  char* caPath = nullptr;
  curl_easy_getinfo(handle, kBuiltInCaFile, &caFile);
  curl_easy_getinfo(handle, kBuiltInCaPath, &caPath);
  Source source;
  source.caFile = Copy(caFile);
  source.caPath = Copy(caPath);
  source.fileStamp = StampOf(source.caFile);
  source.pathStamp = StampOf(source.caPath);
  return source;
}

// Loads what libcurl loads, in its order and with its flags: the CA file
// whole, the CA directory looked up by subject hash when a certificate is
// needed; issuers in the store are tried first, and any certificate in it,
// an intermediate CA's too, is an anchor.
StorePtr Build(const Source& source) {
  StorePtr store(X509_STORE_new());
  if (store == nullptr) return nullptr;
  if (source.caFile.given &&
      X509_STORE_load_file(store.get(), source.caFile.path.c_str()) != 1) {
    return nullptr;
  }
  if (source.caPath.given &&
      X509_STORE_load_path(store.get(), source.caPath.path.c_str()) != 1) {
    return nullptr;
  }
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST |
                                            X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return nullptr;
  }
  // OpenSSL decodes a certificate's extensions when a verification first
  // needs them and publishes the result with atomics of its own. Done here,
  // once, before the store is shared, every connection finds them decoded
  // and only reads; the lock that hands the store out orders those reads
  // after these writes, visibly to ThreadSanitizer as well.
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr) (void)X509_check_purpose(certificate, -1, 0);
  }
  return store;
}

// The process's store and the bundle it was built from. Plain globals: a
// host that never calls Dispose leaves the store reachable, not lost.
std::mutex storeMutex;
X509_STORE* sharedStore = nullptr;
Source sharedSource;

// A new reference to the store for `source`, built when there is none or the
// bundle has changed; null when it cannot be built.
X509_STORE* StoreFor(const Source& source) {
  std::lock_guard<std::mutex> lock(storeMutex);
  if (sharedStore == nullptr || !(sharedSource == source)) {
    StorePtr fresh = Build(source);
    X509_STORE_free(sharedStore);
    sharedStore = fresh.release();
    sharedSource = source;
  }
  if (sharedStore == nullptr || X509_STORE_up_ref(sharedStore) != 1) {
    return nullptr;
  }
  return sharedStore;
}

// libcurl calls this for every new TLS connection, after it set up the
// context and before it would load its own CA locations (none are set). The
// context verifies the server against the shared store and builds the
// client certificate's chain from it, as it would from its own. Its own
// store stays empty and private: libcurl sets its flags on that one, and
// the shared store is only ever read once it is shared.
CURLcode InstallSharedStore(CURL* handle, void* sslContext, void* /*unused*/) {
  try {
    const StorePtr store(StoreFor(ReadSource(handle)));
    // The answer libcurl gives for a CA file it cannot load.
    if (store == nullptr) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (SSL_CTX_set1_verify_cert_store(context, store.get()) != 1 ||
        SSL_CTX_set1_chain_cert_store(context, store.get()) != 1) {
      return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

void UseSharedTrustStore(CURL* handle) {
  if (!TransportUsesOpenSsl() || !TransportReportsItsBundle()) return;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallSharedStore);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

void ReleaseSharedTrustStore() {
  std::lock_guard<std::mutex> lock(storeMutex);
  X509_STORE_free(sharedStore);
  sharedStore = nullptr;
  sharedSource = Source();
}

}  // namespace Tarvo::internal
