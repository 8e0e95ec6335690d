#pragma once

// The one switch that makes a symbol part of libTarvo.so's public surface.
// The library is built with hidden visibility, so only what carries
// TARVO_EXPORT (the two public classes) is visible to hosts.
#if defined(TARVO_BUILDING_LIBRARY)
#define TARVO_EXPORT __attribute__((visibility("default")))
#else
#define TARVO_EXPORT
#endif
