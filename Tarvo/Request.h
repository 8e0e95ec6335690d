// SPDX-License-Identifier: MIT
#pragma once

#include <Tarvo/Export.h>
#include <Tarvo/Response.h>

#include <string>
#include <unordered_map>

// libcurl's own declaration, repeated so that hosts compile with Tarvo's
// headers alone. libcurl's CURL is not: it is void, or a struct where a host
// defines CURL_STRICTER, and a host may include <curl/curl.h> before or after
// this header in either mode.
struct curl_slist;

namespace Tarvo {

// One HTTP(S) client bound to one libcurl easy handle, created with the
// object and released with it. Every post of the object runs on that handle,
// so consecutive posts to the same server reuse one connection, and options
// set once (the client certificate) serve every later post.
//
// Process: call Request::Init() once before the first Request is created and
// Request::Dispose() once after the last one is gone, while no other thread
// uses the library. Neither keeps a count. Dispose also releases the trust
// store that all Requests share (built again on the next HTTPS connection).
//
// Threads: Tarvo starts none of its own (a libcurl built with the threaded
// resolver looks each name up on a thread); it takes one lock, briefly, when an
// HTTPS connection is set up (the shared trust store). One Request serves one
// thread at a time; separate Requests may be used on separate threads. After
// fork the child may post on new Requests, never on one it inherited (its
// connection is the parent's too).
//
// Failures are thrown, never returned:
//  - a broken precondition, and a failed creation of the easy handle, throw
//    a bare `const char*` pointing at a fixed text (not a std::exception, so
//    `catch (const std::exception&)` does not see it);
//  - a failed transfer throws std::logic_error (not std::runtime_error) with
//    "post failed because do curl_easy_perform() failed:<libcurl's text> \n".
// After any failure the Request stays usable.
class TARVO_EXPORT Request {
 public:
  // curl_global_init(CURL_GLOBAL_ALL); its result is not examined.
  static void Init();
  // Releases the shared trust store, then curl_global_cleanup().
  static void Dispose();
  // The version of the libTarvo.so that runs, spelled as TARVO_VERSION
  // ("1.1.0"), which says the version a host was built with: the library may
  // be a later one. A static text; needs no Init. Since 1.1.0.
  static const char* Version();

  // Creates the easy handle; throws the bare text
  // "Initial curl handle error!" when libcurl gives none.
  Request();
  ~Request();

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = delete;
  Request& operator=(Request&&) = delete;

  // Every later HTTPS post of this Request presents this client certificate
  // and private key (mutual TLS); a second call replaces both. The files must
  // be PEM, the key unencrypted. Nothing is checked or opened here: a missing,
  // unreadable or encrypted file fails every later HTTPS post as a transfer
  // failure (std::logic_error); an empty path beside a non-empty one names
  // no file and fails alike. Two empty paths remove the setting: every later
  // post presents no certificate, as a Request never given one.
  void setClientCertificate(const std::string& cert, const std::string& key);

  // Switches libcurl's verbose trace on or off for the following posts. The
  // trace goes to standard error and shows the request headers, credentials
  // included, so it is for diagnosis only. Off by default.
  void setVerbose(bool on);

  // Sends one POST of `body` with `headers` to `url` over HTTP/1.1 and blocks
  // until the answer is in, the transfer fails, or 3 seconds pass (3 s in
  // all, 3 s to connect; fixed). Returns the status code and the whole body;
  // any status, 3xx included (redirects are not followed), is an ordinary
  // result. A connection the server closed while idle is replaced without
  // the host noticing, however often that happens. A name server that never
  // answers fails the post at the 3 s too (libcurl 7.87 and later; older
  // ones wait for the system resolver, about 10 s with glibc's defaults),
  // and leaves libcurl's lookup thread to end when the resolver gives up.
  //
  // The body is sent byte for byte (NUL included) and read in place until
  // post returns. Each header entry becomes the line "name: value", in the
  // map's iteration order. A name is a token (letters, digits and
  // "!#$%&'*+-.^_`|~"); a value holds no control byte but HTAB, and no DEL.
  // libcurl does two things with the map that its order does not show:
  //  - an entry whose value is empty or only blanks and tabs sends nothing
  //    and removes libcurl's own header of that name;
  //  - entries named Host, in any letter case, become libcurl's one Host
  //    line, "Host: value" with the value of the first of them in the map's
  //    order; an empty or blank Host value is refused (it would send an
  //    empty Host line, not remove it).
  // The body's framing is libcurl's: a Content-Length entry must state the
  // body's length exactly, and a Transfer-Encoding entry may only be
  // "chunked" (which libcurl then does), never beside a Content-Length entry,
  // and at most one of each. Only http and https URLs are served; libcurl's
  // defaults apply to everything not named here (Content-Type
  // application/x-www-form-urlencoded, no proxy choice, the system's trust
  // store for verifying the server, which is always checked: where libcurl
  // cannot check a server named by its IP address, libcurl 8.5 and 8.6 on
  // mbedTLS, such a post fails as an unverified server does, before it
  // connects).
  //
  // Throws, before anything is sent, the bare texts
  //  - "post error, url is empty!"
  //  - "not http protocal find in the url!": no lowercase "http" in url;
  //  - "post error, header field is invalid!": a name that is not a token,
  //    a value that holds a control byte other than HTAB, or DEL, an empty or
  //    blank Host value, or an entry against the framing rule above;
  // std::bad_alloc when memory runs out while the header lines are built;
  // std::logic_error when the transfer fails, which includes a URL of
  // another scheme than http or https and a URL that holds a NUL byte or a
  // blank (as libcurl's "URL using bad/illegal format or missing URL").
  Response post(const std::string& url, const std::string& body,
                const std::unordered_map<std::string, std::string>& headers);

 private:
  // libcurl's CURL*; held as what it is in the library's build.
  void* handle;
  curl_slist* headerList;
  std::string certPath;
  std::string keyPath;
  bool verboseTrace;
};

}  // namespace Tarvo
