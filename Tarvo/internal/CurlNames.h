// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: the libcurl options and infos the library uses
// that are newer than the oldest headers it builds with (7.76). Each is
// libcurl's name where the headers have it, otherwise the number libcurl gave
// it, which libcurl never changes. A libcurl older than an option answers its
// number with CURLE_UNKNOWN_OPTION and changes nothing.
#include <curl/curl.h>

namespace Tarvo::internal {

// 7.77.0: a CA bundle given in memory.
#if LIBCURL_VERSION_NUM >= 0x074d00
constexpr CURLoption kCaInfoBlob = CURLOPT_CAINFO_BLOB;
#else
constexpr CURLoption kCaInfoBlob =
    static_cast<CURLoption>(CURLOPTTYPE_BLOB + 309);
#endif

// 7.84.0: the CA file and CA directory libcurl was built to use.
#if LIBCURL_VERSION_NUM >= 0x075400
constexpr CURLINFO kBuiltInCaFile = CURLINFO_CAINFO;
constexpr CURLINFO kBuiltInCaPath = CURLINFO_CAPATH;
#else
constexpr CURLINFO kBuiltInCaFile = static_cast<CURLINFO>(CURLINFO_STRING + 61);
constexpr CURLINFO kBuiltInCaPath = static_cast<CURLINFO>(CURLINFO_STRING + 62);
#endif

// 7.87.0: a hung resolver thread is left to end by itself.
#if LIBCURL_VERSION_NUM >= 0x075700
constexpr CURLoption kQuickExit = CURLOPT_QUICK_EXIT;
#else
constexpr CURLoption kQuickExit =
    static_cast<CURLoption>(CURLOPTTYPE_LONG + 322);
#endif

}  // namespace Tarvo::internal
