// SPDX-License-Identifier: MIT
#pragma once

// Internal, not installed: the CA blob that takes the place of libcurl's CA
// file where libcurl puts its file back (Facts::restoresItsBundle).

namespace Tarvo::internal {

// One revocation list, in PEM, of an issuer ("CN=Tarvo placeholder") that
// has no certificate anywhere, signed once with an Ed25519 key that was
// thrown away: a store made from it holds no certificate and so trusts
// nothing. libcurl never verifies against that store (the shared store's
// callback gives the context its own view); it only has to find the blob
// loadable, and libcurl fails a CA blob that holds neither a certificate nor
// a revocation list. Fixed, so that no process makes one.
inline constexpr char kPlaceholderCaBlob[] =
    "-----BEGIN X509 CRL-----\n"
    "MIGAMDQwBQYDK2VwMBwxGjAYBgNVBAMMEVRhcnZvIHBsYWNlaG9sZGVyFw03MDAx\n"
    "MDEwMDAwMDBaMAUGAytlcANBAHOmJpSexejXzcYxvfSsRoKsNuG7TvmHT/ROY/sH\n"
    "ucdjsJ7yV02+U6G1MxFBx2GZyF6vcWigZ6FB4662lck7EQg=\n"
    "-----END X509 CRL-----\n";

}  // namespace Tarvo::internal
