/*
 * Loads libcurl with dlopen the first time Get is called, resolves the needed functions and runs
 * the library's global initialisation, all under one mutex. Only a fully successful Get copies the
 * resolved table into g_api and sets g_loaded, so any failure returns null and leaves the next Get
 * to try again. The open handle is kept across such retries and is never closed. Release runs the
 * global cleanup and clears g_loaded, after which a later Get would resolve and initialise again.
 */
#include "http/curl_library.h"

#include <dlfcn.h>

#include <mutex>

#include "log/logger.h"

namespace vantor {
namespace http {

const char* CurlLibrary::kLibraryName = "libcurl.so.4";

namespace {

std::mutex g_mutex;
bool g_loaded = false;         // guarded by g_mutex
void* g_handle = nullptr;      // guarded by g_mutex; kept open until exit
CurlApi g_api;                 // written under g_mutex before g_loaded
CURLcode (*g_global_init)(long flags) = nullptr;  // guarded by g_mutex
void (*g_global_cleanup)(void) = nullptr;         // guarded by g_mutex

// Casts the dlsym result to the function pointer type F and logs the missing symbol name when it
// is null.
template <typename F>
bool Resolve(void* handle, const char* name, F* out) {
  *out = reinterpret_cast<F>(dlsym(handle, name));
  if (*out != nullptr) return true;
  VLOG_ERROR("load %s failed !!! missing function: %s", CurlLibrary::kLibraryName, name);
  return false;
}

}  // namespace

const CurlApi* CurlLibrary::Get() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Once loaded, every call returns the same table without touching dlopen.
  if (g_loaded) return &g_api;
  // A handle left from an attempt that failed later is reused, so a retry skips dlopen.
  if (g_handle == nullptr) {
    g_handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (g_handle == nullptr) {
      const char* why = dlerror();
      VLOG_ERROR("load %s failed !!! %s", kLibraryName, why != nullptr ? why : "");
      return nullptr;
    }
  }
  // Resolved into a local so that g_api is never seen half filled; the two global functions are
  // stored directly.
  CurlApi api;
  bool ok = Resolve(g_handle, "curl_global_init", &g_global_init) &&
            Resolve(g_handle, "curl_global_cleanup", &g_global_cleanup) &&
            Resolve(g_handle, "curl_easy_init", &api.easy_init) &&
            Resolve(g_handle, "curl_easy_setopt", &api.easy_setopt) &&
            Resolve(g_handle, "curl_easy_perform", &api.easy_perform) &&
            Resolve(g_handle, "curl_easy_getinfo", &api.easy_getinfo) &&
            Resolve(g_handle, "curl_easy_cleanup", &api.easy_cleanup) &&
            Resolve(g_handle, "curl_easy_strerror", &api.easy_strerror) &&
            Resolve(g_handle, "curl_version", &api.version);
  if (!ok) return nullptr;
  CURLcode rc = g_global_init(CURL_GLOBAL_ALL);
  if (rc != CURLE_OK) {
    VLOG_ERROR("curl_global_init failed !!! rc: %d", static_cast<int>(rc));
    return nullptr;
  }
  // Published only after global init succeeds, then marked loaded.
  g_api = api;
  g_loaded = true;
  VLOG_INFO("%s loaded: %s", kLibraryName, g_api.version());
  return &g_api;
}

void CurlLibrary::Release() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_loaded) return;
  // Set by a Get that reached g_loaded, so it is non-null here.
  g_global_cleanup();
  g_loaded = false;
}

bool CurlLibrary::IsLoaded() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_loaded;
}

}  // namespace http
}  // namespace vantor
