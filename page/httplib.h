#pragma once

// cpp-httplib's single header, the one way this project includes it. GCC 12 warns inside
// <regex>, which the library includes, of a false maybe-uninitialized in the standard library's
// own code; silenced for these headers alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
// The library's queue of connections not yet taken is 5 long: in a burst (watchers reconnecting
// at once, or slow clients) every connection beyond it is dropped and its client retries a second
// or more later, the operator's too. The kernel's queue holds them instead.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
// clang-format off
#include <httplib.h>
// clang-format on
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
