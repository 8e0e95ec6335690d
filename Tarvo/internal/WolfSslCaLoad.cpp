// SPDX-License-Identifier: MIT
// The CA file and CA directory of a wolfSSL connection, loaded one after
// the other.
#include <Tarvo/internal/CurlNames.h>
#include <Tarvo/internal/LoadedLibcurl.h>
#include <Tarvo/internal/WolfSslCaLoad.h>
#include <dlfcn.h>
#include <pthread.h>

namespace Tarvo::internal {
namespace {

// wolfSSL_CTX_load_verify_locations_ex, with wolfSSL's types as void and
// unsigned. Tarvo has no wolfSSL headers: the function comes from the
// wolfSSL that the loaded libcurl runs on.
using LoadLocations = int (*)(void* context, const char* file, const char* path,
                              unsigned flags);

// wolfSSL's WOLFSSL_SUCCESS and WOLFSSL_LOAD_FLAG_IGNORE_ERR, the flag
// libcurl loads its CA locations with (a file in the directory that holds
// no certificate is passed over).
constexpr int kSuccess = 1;
constexpr unsigned kIgnoreErrors = 0x1;

// A self-signed CA certificate whose private key was thrown away when it was
// made, valid from 1970 to 9999: nothing can be signed by it, so a context
// that holds it trusts nothing more.
constexpr char kPlaceholderCa[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBdTCCARugAwIBAgIBATAKBggqhkjOPQQDAjApMScwJQYDVQQDDB5UYXJ2byBw\n"
    "bGFjZWhvbGRlciwgbm8ga2V5IGtlcHQwIBcNNzAwMTAxMDAwMDAwWhgPOTk5OTEy\n"
    "MzEyMzU5NTlaMCkxJzAlBgNVBAMMHlRhcnZvIHBsYWNlaG9sZGVyLCBubyBrZXkg\n"
    "a2VwdDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABF5WHZa6ikVMl/C4hClksIxc\n"
    "x4enAzuZBHqU9AUmdvdMxIRaHPrJOdgAuyWOVnng9ehNBlOnc0H3D7S7sPVLVfqj\n"
    "MjAwMA8GA1UdEwEB/wQFMAMBAf8wHQYDVR0OBBYEFKqfwbVF2NVN4us3K3WeAACC\n"
    "anieMAoGCCqGSM49BAMCA0gAMEUCIBSGHcGAkwdTYuP+cy70c3VOsVKLJ6xHU8hZ\n"
    "RA3EcqNzAiEA9pNAstz0I6UjWVI5XRXChhQUKdbX8Nh+bsPqkkW9IK4=\n"
    "-----END CERTIFICATE-----\n";

// Found under pthread_once, as LoadedLibcurl.cpp explains; a plain pointer,
// so that a child of fork that runs it again overwrites it whole.
LoadLocations loadLocations = nullptr;
pthread_once_t loadOnce = PTHREAD_ONCE_INIT;

// The function as libcurl's own libraries have it: looked up from libcurl
// by its library name (the one this library is linked with), whose
// dependencies are searched too, so that a libcurl loaded with RTLD_LOCAL
// serves as well as one in the global scope.
void FindLoadLocations() {
  if (!LoadedFacts().loadsCaApart) return;
  void* libcurl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (libcurl == nullptr) return;
  loadLocations = reinterpret_cast<LoadLocations>(
      dlsym(libcurl, "wolfSSL_CTX_load_verify_locations_ex"));
  // libcurl stays loaded: the library is linked with it.
  dlclose(libcurl);
}

// libcurl calls this for every new TLS connection, after its own CA load
// (of the placeholder blob alone) and before the handshake.
// The file first, then the directory, as wolfSSL's one call takes them.
// When both loads succeed, the one call would have too; otherwise the one
// call itself, on this context, gives libcurl's verdict: what it adds again
// is already there, and a failure there is rare (a missing file or folder,
// an empty folder).
CURLcode LoadLocationsApart(CURL* handle, void* context, void* /*unused*/) {
  char* caFile = nullptr;
  char* caPath = nullptr;
  curl_easy_getinfo(handle, kBuiltInCaFile, &caFile);
  curl_easy_getinfo(handle, kBuiltInCaPath, &caPath);
  if (caFile == nullptr && caPath == nullptr) return CURLE_OK;
  int verdict = kSuccess;
  if (caFile != nullptr && caPath != nullptr) {
    if (loadLocations(context, caFile, nullptr, kIgnoreErrors) != kSuccess ||
        loadLocations(context, nullptr, caPath, kIgnoreErrors) != kSuccess) {
      verdict = loadLocations(context, caFile, caPath, kIgnoreErrors);
    }
  } else {
    verdict = loadLocations(context, caFile, caPath, kIgnoreErrors);
  }
  // libcurl's answer for CA locations it cannot load.
  return verdict == kSuccess ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

}  // namespace

void LoadCaApart(CURL* handle) {
  pthread_once(&loadOnce, FindLoadLocations);
  if (loadLocations == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, LoadLocationsApart);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, nullptr);
  // libcurl copies the blob. It takes the place of the CA file, which
  // libcurl from 8.17 on would put back if the handle named none, and keeps
  // libcurl's cache of a store (8.x, where a handle names no CA
  // locations) from serving the next connection what this one loaded.
  // Beside a blob libcurl loads the CA directory still, so that one is
  // named as a folder that cannot be opened: libcurl goes on with the blob.
  curl_blob blob{const_cast<char*>(kPlaceholderCa), sizeof kPlaceholderCa - 1,
                 CURL_BLOB_COPY};
  curl_easy_setopt(handle, kCaInfoBlob, &blob);
  curl_easy_setopt(handle, CURLOPT_CAPATH, "");
}

}  // namespace Tarvo::internal
