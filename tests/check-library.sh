#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shared object as shipped: its name, what it needs, and that it exports
# the two classes' members and nothing else.
#   check-library.sh PATH_TO_libTarvo.so
set -euo pipefail
library=$1
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libTarvo.so ] || { echo "SONAME is '$soname'"; exit 1; }
# libcurl for the transport, OpenSSL for the trust store shared by its
# connections.
for needed in libcurl.so.4 libssl.so.3 libcrypto.so.3; do
  readelf -d "$library" | grep -qF "Shared library: [$needed]" ||
    { echo "$needed is not needed"; exit 1; }
done
exported=$(nm -D --defined-only "$library" | awk '{print $3}' | c++filt)
outside=$(grep -v '^Tarvo::\(Request\|Response\)::' <<<"$exported" || true)
[ -z "$outside" ] || { echo "exported outside Tarvo's classes:"; echo "$outside"; exit 1; }
for member in 'Tarvo::Request::post(' 'Tarvo::Request::Init()' \
  'Tarvo::Request::Dispose()' 'Tarvo::Request::Version()' \
  'Tarvo::Request::setClientCertificate(' \
  'Tarvo::Request::setVerbose(bool)' 'Tarvo::Response::httpCode()' \
  'Tarvo::Response::httpCode() const' 'Tarvo::Response::setHttpCode(long)' \
  'Tarvo::Response::getContent[abi:cxx11]()' \
  'Tarvo::Response::getContent[abi:cxx11]() const'; do
  grep -qF "$member" <<<"$exported" || { echo "missing: $member"; exit 1; }
done
echo "libTarvo.so: SONAME, libcurl.so.4, libssl.so.3, libcrypto.so.3 and $(wc -l <<<"$exported") exported members: ok"
