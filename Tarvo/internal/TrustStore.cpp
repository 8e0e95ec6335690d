// SPDX-License-Identifier: MIT
// The process's one parsed CA file, and the per-connection view that lets a
// TLS connection verify against it by libcurl's rules.
#include <Tarvo/internal/CurlNames.h>
#include <Tarvo/internal/TrustStore.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Tarvo::internal {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

unsigned LoadedCurlVersion() {
  return curl_version_info(CURLVERSION_NOW)->version_num;
}

// Whether the libcurl loaded at run time (which may be older than the headers
// this was compiled with) can say which bundle it would load. An older one
// loads its own, as it always has: the store would not know what to trust.
bool TransportReportsItsBundle() {
  static const bool reports = LoadedCurlVersion() >= 0x075400;
  return reports;
}

// From 8.17.0 on, a CA file and directory set to none no longer mean none:
// libcurl puts its built-in ones back when a transfer starts, and loads the
// whole file for every connection beside the shared store. A CA blob takes
// the place of the file there.
bool TransportRestoresItsBundle() {
  static const bool restores = LoadedCurlVersion() >= 0x081100;
  return restores;
}

// From 8.14 on libcurl holds about twice as much per connection as before
// (raw libcurl with a one-certificate CA file: 54 KiB on 7.88, 113 on
// 8.14.1, 115 to 127 on 8.21.0); there an idle connection gives its TLS
// record buffers back, which brings a connected Request on 8.21.0 from 103
// to 83 KiB. Older libcurls keep OpenSSL's default.
bool TransportHoldsLargeConnections() {
  static const bool large = LoadedCurlVersion() >= 0x080e00;
  return large;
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

// What libcurl would load into the store of its own: a blob that holds one
// revocation list of an issuer nobody has, made here with a key thrown away,
// so that the store trusts nothing. libcurl never verifies against that store
// (the callback gives the context the shared view), but it must find the
// blob loadable. Made once; empty when it cannot be made.
const std::string& PlaceholderBlob() {
  static const std::string blob = [] {
    std::string pem;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509_CRL* list = X509_CRL_new();
    X509_NAME* issuer = X509_NAME_new();
    ASN1_TIME* now = ASN1_TIME_set(nullptr, 0);
    BIO* out = BIO_new(BIO_s_mem());
    if (key != nullptr && list != nullptr && issuer != nullptr &&
        now != nullptr && out != nullptr &&
        X509_NAME_add_entry_by_txt(
            issuer, "CN", MBSTRING_ASC,
            reinterpret_cast<const unsigned char*>("Tarvo placeholder"), -1, -1,
            0) == 1 &&
        X509_CRL_set_issuer_name(list, issuer) == 1 &&
        X509_CRL_set1_lastUpdate(list, now) == 1 &&
        X509_CRL_sign(list, key, nullptr) > 0 &&
        PEM_write_bio_X509_CRL(out, list) == 1) {
      char* data = nullptr;
      const long size = BIO_get_mem_data(out, &data);
      if (size > 0) pem.assign(data, static_cast<size_t>(size));
    }
    BIO_free(out);
    ASN1_TIME_free(now);
    X509_NAME_free(issuer);
    X509_CRL_free(list);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return pem;
  }();
  return blob;
}

// A CA file as read at one moment, and the store of what it holds. Never
// changed once made; shared by the connections that use it.
struct Anchors {
  std::string bytes;
  StorePtr store;
};
using AnchorsPtr = std::shared_ptr<const Anchors>;

// What a path held when it was read whole; `regular` tells a plain file
// (whose contents stay until it is written again) from a pipe or device.
// `same`: it held exactly the expected bytes, which are then not copied.
struct Contents {
  bool read = false;
  bool regular = false;
  bool same = false;
  std::string bytes;
};

// Reads in pieces and compares them with `expected` (when given) as they
// come, so that a file that has not changed costs no copy of itself; the
// bytes are kept from the first that differs on.
Contents ReadWhole(const std::string& path, const std::string* expected) {
  Contents contents;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return contents;
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    contents.regular = S_ISREG(status.st_mode);
    // A pipe's bytes are kept whole: they cannot be read a second time.
    bool matching = expected != nullptr && contents.regular;
    size_t offset = 0;
    char buffer[16384];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        contents.read = true;
        contents.same = matching && offset == expected->size();
        // A file that ends early holds the expected bytes' beginning only.
        if (matching && !contents.same) {
          contents.bytes.assign(*expected, 0, offset);
        }
        break;
      }
      const size_t size = static_cast<size_t>(n);
      if (matching && offset + size <= expected->size() &&
          std::memcmp(expected->data() + offset, buffer, size) == 0) {
        offset += size;
        continue;
      }
      if (matching) {
        matching = false;
        contents.bytes.reserve(
            std::max(offset + size, static_cast<size_t>(status.st_size)));
        contents.bytes.assign(*expected, 0, offset);
      }
      contents.bytes.append(buffer, size);
    }
  }
  close(fd);
  return contents;
}

// Parses a CA file's bytes as OpenSSL loads a CA file for libcurl: every
// certificate and revocation list in it, no pass phrase asked for, and
// nothing at all when one of them cannot be added or none is there.
AnchorsPtr Parse(std::string bytes) {
  auto anchors = std::make_shared<Anchors>();
  anchors->store.reset(X509_STORE_new());
  if (anchors->store == nullptr || bytes.size() > static_cast<size_t>(INT_MAX))
    return nullptr;
  BioPtr in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (in == nullptr) return nullptr;
  char noPassPhrase[] = "";
  STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio_ex(
      in.get(), nullptr, nullptr, noPassPhrase, nullptr, nullptr);
  if (items == nullptr) return nullptr;
  int count = 0;
  for (int i = 0; i < sk_X509_INFO_num(items) && count >= 0; ++i) {
    const X509_INFO* item = sk_X509_INFO_value(items, i);
    if (item->x509 != nullptr) {
      count = X509_STORE_add_cert(anchors->store.get(), item->x509) == 1
                  ? count + 1
                  : -1;
    }
    if (item->crl != nullptr && count >= 0) {
      count = X509_STORE_add_crl(anchors->store.get(), item->crl) == 1
                  ? count + 1
                  : -1;
    }
  }
  sk_X509_INFO_pop_free(items, X509_INFO_free);
  if (count <= 0) return nullptr;
  // OpenSSL decodes a certificate's extensions when a verification first
  // needs them and publishes the result with atomics of its own. Done here,
  // once, before the store is shared, every connection finds them decoded
  // and only reads; the lock that hands the anchors out orders those reads
  // after these writes, visibly to ThreadSanitizer as well.
  const STACK_OF(X509_OBJECT)* objects =
      X509_STORE_get0_objects(anchors->store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr) (void)X509_check_purpose(certificate, -1, 0);
  }
  anchors->bytes = std::move(bytes);
  return anchors;
}

// The anchors last parsed from libcurl's CA file, for every connection whose
// reading of the file finds the same bytes. The file is parsed outside the
// lock, by one thread at a time (`building`), so that a slow or blocking
// file stalls only the connections that need it parsed again; the lock
// itself is held for a few pointer copies. Plain globals: a host that never
// calls Dispose leaves them reachable, not lost.
pthread_mutex_t anchorsMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t anchorsBuilt = PTHREAD_COND_INITIALIZER;
bool building = false;
std::string* publishedPath = new std::string;
AnchorsPtr* published = new AnchorsPtr;

class Lock {
 public:
  Lock() { pthread_mutex_lock(&anchorsMutex); }
  ~Lock() { pthread_mutex_unlock(&anchorsMutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// fork copies the lock and the flag as they are, while the thread that
// builds does not go on in the child: the child starts with the lock free
// and no build under way (and keeps what was published).
void PrepareFork() { pthread_mutex_lock(&anchorsMutex); }
void ParentAfterFork() { pthread_mutex_unlock(&anchorsMutex); }
void ChildAfterFork() {
  building = false;
  pthread_cond_init(&anchorsBuilt, nullptr);
  pthread_mutex_unlock(&anchorsMutex);
}

AnchorsPtr PublishedFor(const std::string& path) {
  Lock lock;
  return *publishedPath == path ? *published : nullptr;
}

const std::string* BytesOf(const AnchorsPtr& anchors) {
  return anchors != nullptr ? &anchors->bytes : nullptr;
}

// Ends a build, whatever way it ends, and wakes the connections that wait.
class BuildTurn {
 public:
  BuildTurn() = default;
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;
  ~BuildTurn() {
    Lock lock;
    building = false;
    pthread_cond_broadcast(&anchorsBuilt);
  }
};

// The anchors of the CA file at `path` as it reads now: the published ones
// when the file holds the bytes they were parsed from, else parsed from it
// (and published when it is a plain file). Null when it cannot be read or
// parsed; the published anchors are then dropped, so that the failure
// repeats until the file is loadable again.
AnchorsPtr AnchorsFor(const std::string& path) {
  AnchorsPtr current = PublishedFor(path);
  Contents first = ReadWhole(path, BytesOf(current));
  if (!first.read) {
    const Lock lock;
    if (*publishedPath == path) published->reset();
    return nullptr;
  }
  // A pipe gives its bytes once: like libcurl, every connection reads it.
  if (!first.regular) return Parse(std::move(first.bytes));
  if (first.same) return current;
  {
    Lock lock;
    while (building) {
      pthread_cond_wait(&anchorsBuilt, &anchorsMutex);
      if (*publishedPath == path && *published != nullptr &&
          (*published)->bytes == first.bytes) {
        return *published;
      }
    }
    building = true;
  }
  const BuildTurn turn;
  // Read again now that this thread builds: a connection that read the file
  // before an earlier build published newer bytes must not publish older
  // ones over them, and finds those newer bytes here instead.
  current = PublishedFor(path);
  Contents fresh = ReadWhole(path, BytesOf(current));
  if (fresh.same) return current;
  AnchorsPtr parsed = fresh.read ? Parse(std::move(fresh.bytes)) : nullptr;
  if (fresh.regular || parsed == nullptr) {
    Lock lock;
    *publishedPath = path;
    *published = parsed;
  }
  return parsed;
}

// What a connection verifies against: a store of its own that finds the
// shared anchors by subject, as OpenSSL's lookups find certificates, and the
// CA directory looked up afresh for every connection, as in libcurl's own
// store (OpenSSL keeps what it looked up in the store that looked it up).
// Anchors come first, as libcurl loads the file before the directory.
int FindAnchors(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type,
                const X509_NAME* name, X509_OBJECT* found) {
  const auto* anchors =
      static_cast<const AnchorsPtr*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* shared = (*anchors)->store.get();
  X509_STORE* view = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 && type != X509_LU_CRL) return 0;
  // Every certificate or list of the name (several CAs may share one), each
  // with a reference of its own until it is in the view.
  std::vector<X509*> certificates;
  std::vector<X509_CRL*> lists;
  X509_STORE_lock(shared);
  try {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(shared);
    for (int i = X509_OBJECT_idx_by_subject(objects, type, name);
         i >= 0 && i < sk_X509_OBJECT_num(objects); ++i) {
      X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
      if (X509_OBJECT_get_type(object) != type) break;
      X509* certificate = X509_OBJECT_get0_X509(object);
      X509_CRL* list = X509_OBJECT_get0_X509_CRL(object);
      const X509_NAME* subject = certificate != nullptr
                                     ? X509_get_subject_name(certificate)
                                     : X509_CRL_get_issuer(list);
      if (X509_NAME_cmp(subject, name) != 0) break;
      if (certificate != nullptr) {
        certificates.reserve(certificates.size() + 1);
        if (X509_up_ref(certificate) == 1) certificates.push_back(certificate);
      } else {
        lists.reserve(lists.size() + 1);
        if (X509_CRL_up_ref(list) == 1) lists.push_back(list);
      }
    }
  } catch (...) {
    // Out of memory: what was collected is added.
  }
  X509_STORE_unlock(shared);
  // OpenSSL's protocol for a lookup: what it finds goes into the store that
  // looked it up, and the object handed back borrows that store's reference.
  int result = 0;
  for (X509* certificate : certificates) {
    if (X509_STORE_add_cert(view, certificate) == 1 && result == 0 &&
        X509_OBJECT_set1_X509(found, certificate) == 1) {
      X509_free(certificate);
      result = 1;
    }
    X509_free(certificate);
  }
  for (X509_CRL* list : lists) {
    if (X509_STORE_add_crl(view, list) == 1 && result == 0 &&
        X509_OBJECT_set1_X509_CRL(found, list) == 1) {
      X509_CRL_free(list);
      result = 1;
    }
    X509_CRL_free(list);
  }
  return result;
}

void DropAnchors(X509_LOOKUP* lookup) {
  delete static_cast<AnchorsPtr*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* AnchorLookup() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("Tarvo shared anchors");
    if (made != nullptr &&
        (X509_LOOKUP_meth_set_get_by_subject(made, FindAnchors) != 1 ||
         X509_LOOKUP_meth_set_free(made, DropAnchors) != 1)) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

StorePtr ViewFor(const AnchorsPtr& anchors, const char* caPath) {
  StorePtr view(X509_STORE_new());
  X509_LOOKUP_METHOD* method = AnchorLookup();
  if (view == nullptr || method == nullptr) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(view.get(), method);
  if (lookup == nullptr) return nullptr;
  auto* held = new AnchorsPtr(anchors);
  if (X509_LOOKUP_set_method_data(lookup, held) != 1) {
    delete held;
    return nullptr;
  }
  if (caPath != nullptr && X509_STORE_load_path(view.get(), caPath) != 1) {
    return nullptr;
  }
  // The flags libcurl sets on its own store: issuers in the store are tried
  // first, and any certificate in it, an intermediate CA's too, is an anchor.
  if (X509_STORE_set_flags(view.get(), X509_V_FLAG_TRUSTED_FIRST |
                                           X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return nullptr;
  }
  return view;
}

// A CA file of none: no anchors (libcurl then trusts the directory alone).
const AnchorsPtr& NoAnchors() {
  static const AnchorsPtr none = [] {
    auto anchors = std::make_shared<Anchors>();
    anchors->store.reset(X509_STORE_new());
    return anchors->store == nullptr ? nullptr : AnchorsPtr(anchors);
  }();
  return none;
}

// libcurl calls this for every new TLS connection, once it has set up the
// context; its own store (empty, or the placeholder blob alone) is filled
// before the call or after it, by version (after it in the early 8.x
// releases, before it in 7.x and from the fix of curl issue 11800 on). The
// context verifies the server against the connection's view and builds the
// client certificate's chain from it, as it would from its own store, so
// that store is never used; libcurl sets its flags on that one.
CURLcode InstallSharedStore(CURL* handle, void* sslContext, void* /*unused*/) {
  try {
    char* caFile = nullptr;
    char* caPath = nullptr;
    curl_easy_getinfo(handle, kBuiltInCaFile, &caFile);
    curl_easy_getinfo(handle, kBuiltInCaPath, &caPath);
    const AnchorsPtr anchors =
        caFile != nullptr ? AnchorsFor(caFile) : NoAnchors();
    const StorePtr view =
        anchors != nullptr ? ViewFor(anchors, caPath) : nullptr;
    // The answer libcurl gives for a CA file it cannot load.
    if (view == nullptr) {
      ERR_clear_error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    auto* context = static_cast<SSL_CTX*>(sslContext);
    if (SSL_CTX_set1_verify_cert_store(context, view.get()) != 1 ||
        SSL_CTX_set1_chain_cert_store(context, view.get()) != 1) {
      return CURLE_OUT_OF_MEMORY;
    }
    if (TransportHoldsLargeConnections()) {
      SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

void UseSharedTrustStore(CURL* handle) {
  if (!TransportUsesOpenSsl() || !TransportReportsItsBundle()) return;
  static const bool forkSafe =
      pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork) == 0;
  if (!forkSafe) return;
  const std::string& placeholder = PlaceholderBlob();
  if (TransportRestoresItsBundle() && placeholder.empty()) return;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallSharedStore);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  if (TransportRestoresItsBundle()) {
    // libcurl copies the blob.
    curl_blob blob{const_cast<char*>(placeholder.data()), placeholder.size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(handle, kCaInfoBlob, &blob);
  }
}

void ReleaseSharedTrustStore() {
  const Lock lock;
  publishedPath->clear();
  published->reset();
}

}  // namespace Tarvo::internal
