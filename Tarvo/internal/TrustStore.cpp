// SPDX-License-Identifier: MIT
// The process's one parsed CA file, and the per-connection view that lets a
// TLS connection verify against it by libcurl's rules.
#include <Tarvo/internal/CurlNames.h>
#include <Tarvo/internal/LoadedLibcurl.h>
#include <Tarvo/internal/PlaceholderCaBlob.h>
#include <Tarvo/internal/TrustStore.h>
#include <fcntl.h>
#include <openssl/err.h>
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

// What the process makes once for the store. Filled by SetUp under
// pthread_once, not by function-local statics: glibc starts a pthread_once over
// in a child of fork that interrupted it in another thread, where a C++
// static's guard would stay taken and hang the child's first Request.
struct StoreSetUp {
  // The loaded libcurl shares the store (Facts::sharesTrustStore in
  // LoadedLibcurl.h) and what the store needs could be made.
  bool usable = false;
  X509_LOOKUP_METHOD* lookup = nullptr;
  bool forkSafe = false;
};
StoreSetUp* facts = new StoreSetUp;
pthread_once_t factsOnce = PTHREAD_ONCE_INIT;

// A CA file as read at one moment, the store of what it holds, and an index
// of that store by name. Never changed once made; shared by the connections
// that use it.
struct Anchors {
  struct Entry {
    X509_LOOKUP_TYPE type;
    const X509_NAME* name;  // a certificate's subject, a list's issuer
    X509_OBJECT* object;    // the store's
  };
  std::string bytes;
  StorePtr store;
  // Sorted by type and name. A connection looks its issuers up here without
  // the store's lock, which a thread forked away while holding it would
  // leave taken in the child: OpenSSL's own lookup sorts the store's objects
  // when it first finds them unsorted, so it writes under that lock.
  std::vector<Entry> byName;
};
using AnchorsPtr = std::shared_ptr<const Anchors>;

bool Before(const Anchors::Entry& a, const Anchors::Entry& b) {
  if (a.type != b.type) return a.type < b.type;
  return X509_NAME_cmp(a.name, b.name) < 0;
}

// The largest CA file that is copied and shared (Debian's bundle is 220 KB).
// A larger one, or one that grows past it while it is read, is left to
// OpenSSL for that connection, as libcurl would load it: its verdict, and a
// time of raw libcurl's, rather than a copy that grows with the file.
constexpr size_t kLargestCopy = 8u << 20;

// How long a connection waits for another thread's parse of the CA file
// before it parses what it read itself (without publishing it): a third of
// a post's limit (under valgrind a build and the wake-ups around it took
// longer than 250 ms). The wait bounds what a read that blocks in the other
// thread (a hung network file system) can cost this one.
constexpr long kLongestWaitMs = 1000;

// What a path held when it was read whole, from a plain file (a pipe or a
// device gives what it gives once, or without end, and is not copied).
// `same`: it held exactly the expected bytes, which are then not copied.
struct Contents {
  enum class Kind { kUnreadable, kNotCopied, kRead } kind = Kind::kUnreadable;
  bool same = false;
  std::string bytes;
};

// Reads in pieces and compares them with `expected` (when given) as they
// come, so that a file that has not changed costs no copy of itself; the
// bytes are kept from the first that differs on, behind the matched ones.
// The open does not wait for a pipe's writer.
Contents ReadWhole(const std::string& path, const std::string* expected) {
  Contents contents;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return contents;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    close(fd);
    return contents;
  }
  if (!S_ISREG(status.st_mode) ||
      static_cast<unsigned long long>(status.st_size) > kLargestCopy) {
    close(fd);
    contents.kind = Contents::Kind::kNotCopied;
    return contents;
  }
  bool matching = expected != nullptr;
  size_t offset = 0;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      contents.kind = Contents::Kind::kRead;
      contents.same = matching && offset == expected->size();
      // A file that ends early holds the expected bytes' beginning only.
      if (matching && !contents.same) {
        contents.bytes.assign(*expected, 0, offset);
      }
      break;
    }
    const size_t size = static_cast<size_t>(n);
    if (offset + size > kLargestCopy) {
      contents.kind = Contents::Kind::kNotCopied;
      contents.bytes.clear();
      break;
    }
    if (matching && offset + size <= expected->size() &&
        std::memcmp(expected->data() + offset, buffer, size) == 0) {
      offset += size;
      continue;
    }
    if (matching) {
      matching = false;
      contents.bytes.reserve(
          std::min(std::max(offset + size, static_cast<size_t>(status.st_size)),
                   kLargestCopy));
      contents.bytes.assign(*expected, 0, offset);
    }
    offset += size;
    contents.bytes.append(buffer, size);
  }
  close(fd);
  return contents;
}

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Parses a CA file's bytes as OpenSSL loads a CA file for libcurl: every
// certificate and revocation list in it, no pass phrase asked for, and
// nothing at all when one of them cannot be added or none is there. The
// bytes are read through a stdio stream, as OpenSSL reads a file, since its
// line reader differs from the one of a memory BIO: a line is taken up to
// its first NUL byte, and a line that starts with one ends the file.
AnchorsPtr Parse(std::string bytes) {
  auto anchors = std::make_shared<Anchors>();
  anchors->store.reset(X509_STORE_new());
  if (anchors->store == nullptr || bytes.empty()) return nullptr;
  const std::unique_ptr<FILE, FileClose> file(
      fmemopen(bytes.data(), bytes.size(), "r"));
  if (file == nullptr) return nullptr;
  BioPtr in(BIO_new_fp(file.get(), BIO_NOCLOSE));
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
  const int objectCount = sk_X509_OBJECT_num(objects);
  anchors->byName.reserve(static_cast<size_t>(std::max(objectCount, 0)));
  for (int i = 0; i < objectCount; ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    X509* certificate = X509_OBJECT_get0_X509(object);
    X509_CRL* list = X509_OBJECT_get0_X509_CRL(object);
    if (certificate != nullptr) {
      (void)X509_check_purpose(certificate, -1, 0);
      anchors->byName.push_back(
          {X509_LU_X509, X509_get_subject_name(certificate), object});
    } else if (list != nullptr) {
      anchors->byName.push_back(
          {X509_LU_CRL, X509_CRL_get_issuer(list), object});
    }
  }
  std::stable_sort(anchors->byName.begin(), anchors->byName.end(), Before);
  anchors->bytes = std::move(bytes);
  return anchors;
}

// The anchors last parsed from libcurl's CA file, for every connection whose
// reading of the file finds the same bytes. The file is parsed outside the
// lock, by one thread at a time (`building`), so that a slow or blocking
// file stalls only the connections that need it parsed again, and those for
// kLongestWaitMs at most; the lock itself is held to compare or copy the
// file's path and a pointer (the file's bytes are compared outside it, and
// anchors let go are freed after it). Plain globals: a host that never
// calls Dispose leaves them reachable, not lost.
// Recursive, so that fork handlers registered twice (a child of a fork that
// interrupted SetUp runs it again) lock it twice and do not deadlock.
pthread_mutex_t anchorsMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_cond_t anchorsBuilt;  // on the monotonic clock, made by SetUp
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

// The lock and the condition as a child of fork makes them anew: what it
// copied belongs to threads that do not go on there.
void MakeLock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&anchorsMutex, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void MakeCondition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&anchorsBuilt, &attributes);
  pthread_condattr_destroy(&attributes);
}

// fork copies the lock and the state it guards as they are, while the
// thread that builds does not go on in the child: the lock is held across
// fork, so that the child finds that state whole, and the child starts with
// it free and no build under way (and keeps what was published).
void PrepareFork() { pthread_mutex_lock(&anchorsMutex); }
void ParentAfterFork() { pthread_mutex_unlock(&anchorsMutex); }
void ChildAfterFork() {
  building = false;
  MakeCondition();
  MakeLock();
}

AnchorsPtr PublishedFor(const std::string& path) {
  Lock lock;
  return *publishedPath == path ? *published : nullptr;
}

// Publishes `anchors` (null: none) as the ones of `path`; what it replaces
// is freed by the caller, after the lock.
AnchorsPtr Publish(const std::string& path, AnchorsPtr anchors) {
  Lock lock;
  *publishedPath = path;
  published->swap(anchors);
  return anchors;
}

// Drops the anchors published for `path`, if any: the file no longer holds
// them.
void Drop(const std::string& path) {
  AnchorsPtr dropped;
  Lock lock;
  if (*publishedPath == path) published->swap(dropped);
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

// What a connection verifies against: the anchors, or none when the CA file
// cannot be read or parsed (failed), or OpenSSL's own load of the file for
// this connection (loadItself).
struct Found {
  AnchorsPtr anchors;
  bool loadItself = false;
};

Found FromContents(const std::string& path, const Contents& contents) {
  Drop(path);
  Found found;
  found.loadItself = contents.kind == Contents::Kind::kNotCopied;
  return found;
}

// Waits until no other thread builds, or kLongestWaitMs have passed: true
// when this thread may build. On the way the published anchors may come to
// hold `bytes`; they are then in `ready`.
bool AwaitTurn(const std::string& path, const std::string& bytes,
               AnchorsPtr* ready) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_nsec += kLongestWaitMs * 1000000L;
  deadline.tv_sec += deadline.tv_nsec / 1000000000L;
  deadline.tv_nsec %= 1000000000L;
  for (;;) {
    AnchorsPtr current;
    {
      Lock lock;
      if (!building) {
        building = true;
        return true;
      }
      if (pthread_cond_timedwait(&anchorsBuilt, &anchorsMutex, &deadline) ==
          ETIMEDOUT) {
        return false;
      }
      if (*publishedPath == path) current = *published;
    }
    // Compared outside the lock; freed there too when not taken.
    if (current != nullptr && current->bytes == bytes) {
      *ready = std::move(current);
      return false;
    }
  }
}

// The anchors of the CA file at `path` as it reads now: the published ones
// when the file holds the bytes they were parsed from, else parsed from it
// and published. None when it cannot be read or parsed, or is left to
// OpenSSL; the published anchors are then dropped, so that the failure
// repeats until the file is loadable again, and no copy outlives the file.
Found AnchorsFor(const std::string& path) {
  AnchorsPtr current = PublishedFor(path);
  Contents first = ReadWhole(path, BytesOf(current));
  if (first.kind != Contents::Kind::kRead) return FromContents(path, first);
  if (first.same) return {current};
  current.reset();
  AnchorsPtr ready;
  if (!AwaitTurn(path, first.bytes, &ready)) {
    if (ready != nullptr) return {ready};
    // Another thread's build takes too long: these bytes are parsed here,
    // for this connection alone.
    return {Parse(std::move(first.bytes))};
  }
  const BuildTurn turn;
  // Read again now that this thread builds: a connection that read the file
  // before an earlier build published newer bytes must not publish older
  // ones over them, and finds those newer bytes here instead.
  current = PublishedFor(path);
  Contents fresh = ReadWhole(path, BytesOf(current));
  if (fresh.kind != Contents::Kind::kRead) return FromContents(path, fresh);
  if (fresh.same) return {current};
  current.reset();
  AnchorsPtr parsed = Parse(std::move(fresh.bytes));
  const AnchorsPtr replaced = Publish(path, parsed);
  return {parsed};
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
  X509_STORE* view = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 && type != X509_LU_CRL) return 0;
  const std::vector<Anchors::Entry>& byName = (*anchors)->byName;
  const Anchors::Entry key{type, name, nullptr};
  const auto [first, last] =
      std::equal_range(byName.begin(), byName.end(), key, Before);
  // Every certificate or list of the name (several CAs may share one) goes
  // into the view, as OpenSSL's protocol for a lookup has it: the object
  // handed back borrows the view's reference.
  int result = 0;
  for (auto entry = first; entry != last; ++entry) {
    X509* certificate = X509_OBJECT_get0_X509(entry->object);
    X509_CRL* list = X509_OBJECT_get0_X509_CRL(entry->object);
    if (certificate != nullptr) {
      if (X509_STORE_add_cert(view, certificate) == 1 && result == 0 &&
          X509_OBJECT_set1_X509(found, certificate) == 1) {
        X509_free(certificate);
        result = 1;
      }
    } else if (list != nullptr) {
      if (X509_STORE_add_crl(view, list) == 1 && result == 0 &&
          X509_OBJECT_set1_X509_CRL(found, list) == 1) {
        X509_CRL_free(list);
        result = 1;
      }
    }
  }
  return result;
}

void DropAnchors(X509_LOOKUP* lookup) {
  delete static_cast<AnchorsPtr*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* MakeAnchorLookup() {
  X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("Tarvo shared anchors");
  if (made != nullptr &&
      (X509_LOOKUP_meth_set_get_by_subject(made, FindAnchors) != 1 ||
       X509_LOOKUP_meth_set_free(made, DropAnchors) != 1)) {
    X509_LOOKUP_meth_free(made);
    made = nullptr;
  }
  return made;
}

// The flags libcurl sets on its own store: issuers in the store are tried
// first, and any certificate in it, an intermediate CA's too, is an anchor.
bool SetLibcurlsFlags(X509_STORE* store) {
  return X509_STORE_set_flags(
             store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
}

// `anchors` null: no CA file (libcurl then trusts the directory alone).
StorePtr ViewFor(const AnchorsPtr& anchors, const char* caPath) {
  StorePtr view(X509_STORE_new());
  if (view == nullptr) return nullptr;
  if (anchors != nullptr) {
    if (facts->lookup == nullptr) return nullptr;
    X509_LOOKUP* lookup = X509_STORE_add_lookup(view.get(), facts->lookup);
    if (lookup == nullptr) return nullptr;
    auto* held = new AnchorsPtr(anchors);
    if (X509_LOOKUP_set_method_data(lookup, held) != 1) {
      delete held;
      return nullptr;
    }
  }
  if (caPath != nullptr && X509_STORE_load_path(view.get(), caPath) != 1) {
    return nullptr;
  }
  if (!SetLibcurlsFlags(view.get())) return nullptr;
  return view;
}

// A store of this connection's own, loaded by OpenSSL from the CA file and
// directory as libcurl has it load them.
StorePtr OwnStoreFor(const char* caFile, const char* caPath) {
  StorePtr store(X509_STORE_new());
  if (store == nullptr || X509_STORE_load_file(store.get(), caFile) != 1 ||
      (caPath != nullptr && X509_STORE_load_path(store.get(), caPath) != 1) ||
      !SetLibcurlsFlags(store.get())) {
    return nullptr;
  }
  return store;
}

// The CA file or directory libcurl gives its handles: the handle's answer
// where libcurl knows the info (7.84 on), else the same text as
// curl_version_info names it (`named`).
const char* BuiltIn(CURL* handle, CURLINFO info, const char* named) {
  const char* text = nullptr;
  return curl_easy_getinfo(handle, info, &text) == CURLE_OK ? text : named;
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
    const Facts& libcurl = LoadedFacts();
    const char* caFile = BuiltIn(handle, kBuiltInCaFile, libcurl.builtInCaFile);
    const char* caPath = BuiltIn(handle, kBuiltInCaPath, libcurl.builtInCaPath);
    StorePtr view;
    if (caFile == nullptr) {
      view = ViewFor(nullptr, caPath);
    } else {
      const Found found = AnchorsFor(caFile);
      if (found.loadItself) {
        view = OwnStoreFor(caFile, caPath);
      } else if (found.anchors != nullptr) {
        view = ViewFor(found.anchors, caPath);
      }
    }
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
    if (LoadedFacts().holdsLargeConnections) {
      SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
    }
    return CURLE_OK;
  } catch (...) {
    return CURLE_OUT_OF_MEMORY;
  }
}

void SetUp() {
  const internal::Facts& libcurl = LoadedFacts();
  if (!libcurl.sharesTrustStore) return;
  MakeCondition();
  facts->lookup = MakeAnchorLookup();
  facts->forkSafe =
      pthread_atfork(PrepareFork, ParentAfterFork, ChildAfterFork) == 0;
  facts->usable = facts->forkSafe && facts->lookup != nullptr;
}

}  // namespace

void UseSharedTrustStore(CURL* handle) {
  pthread_once(&factsOnce, SetUp);
  if (!facts->usable) return;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallSharedStore);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  if (LoadedFacts().restoresItsBundle) {
    // libcurl only reads the blob, which lives as long as the library.
    curl_blob blob{const_cast<char*>(kPlaceholderCaBlob),
                   sizeof kPlaceholderCaBlob - 1, CURL_BLOB_NOCOPY};
    curl_easy_setopt(handle, kCaInfoBlob, &blob);
  }
}

void ReleaseSharedTrustStore() {
  AnchorsPtr released;
  const Lock lock;
  publishedPath->clear();
  published->swap(released);
}

}  // namespace Tarvo::internal
