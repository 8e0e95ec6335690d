// SPDX-License-Identifier: MIT
// A host that includes libcurl's header beside Tarvo's, in the order and the
// mode its build chooses (TARVO_TEST_CURL_FIRST, CURL_STRICTER), and uses
// both. Compiled only: the build fails where the two headers conflict.
// clang-format off
#if defined(TARVO_TEST_CURL_FIRST)
#include <curl/curl.h>
#include <Tarvo/Request.h>
#else
#include <Tarvo/Request.h>
#include <curl/curl.h>
#endif
// clang-format on

// A host's own easy handle beside a Request.
long PostOnBoth(Tarvo::Request& request, CURL* own) {
  curl_easy_setopt(own, CURLOPT_URL, "http://127.0.0.1/");
  curl_easy_perform(own);
  return request.post("http://127.0.0.1/", "", {}).httpCode();
}
