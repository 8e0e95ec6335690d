// SPDX-License-Identifier: MIT
#pragma once

// The switch that makes a symbol of Tarvo's part of libTarvo.so's public
// surface. The library is built with hidden visibility (inline functions
// included), so of Tarvo's own code only what carries TARVO_EXPORT (the two
// public classes) is visible to hosts. Tarvo/exports.map adds one thing this
// cannot do: it keeps the standard library's template instantiations inside
// the library too. tests/check-library.sh checks the result.
#if defined(TARVO_BUILDING_LIBRARY)
#define TARVO_EXPORT __attribute__((visibility("default")))
#else
#define TARVO_EXPORT
#endif
