#pragma once

// cpp-httplib's single header, the one way this project includes it. GCC 12 warns inside
// <regex>, which the library includes, of a false maybe-uninitialized in the standard library's
// own code; silenced for these headers alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
// clang-format off
#include <httplib.h>
// clang-format on
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
