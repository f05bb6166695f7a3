// CurlLibrary: libcurl, loaded into the process when an HTTP fetch first needs
// it instead of at start. An idle node never fetches over HTTP, and libcurl
// with its TLS, name-service and compression libraries costs more resident
// memory once loaded (about 8 MiB) than the whole node without it, so it is
// not linked: the process opens it with dlopen and calls it through CurlApi.
//
// Get and Release may be called from any thread; the first Get loads the
// library and initialises it globally with all features, under a lock, so no
// other thread is inside libcurl meanwhile. Release (process stop) undoes the
// global initialisation if it happened; the library itself stays mapped.
#pragma once

#include <curl/curl.h>

namespace vantor {
namespace http {

// The libcurl functions the node calls, resolved from the loaded library.
// Valid until process exit.
struct CurlApi {
  CURL* (*easy_init)(void);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  char* (*version)(void);
};

class CurlLibrary {
 public:
  // The library's functions, or null (logged once) when it cannot be loaded,
  // lacks a function or fails its global initialisation; a later call tries
  // again.
  static const CurlApi* Get();
  // Global cleanup, if Get ever succeeded. Requires: no fetch in progress.
  static void Release();
  // True while the library is loaded and initialised.
  static bool IsLoaded();

  // The file name opened by dlopen (the runtime library of libcurl 4).
  static const char* kLibraryName;
};

}  // namespace http
}  // namespace vantor
