// libcurl, loaded when the first address is read or the first transfer starts, not when
// the program starts. The library and what it brings along (its TLS, compression, name
// and directory services) cost a process several megabytes of memory, which a worker or
// a host that never downloads should not carry.
//
// The program is linked without libcurl: the libcurl functions it calls are defined here
// (the two variadic ones in curl_variadic.c) and forward to the library, opened on first
// use. Should it not open, every call fails the way libcurl itself reports a failure, and
// each caller words that in its own terms.
// The names are written in parentheses so that libcurl's type-checking macros of the same
// names leave these definitions alone.
#include <dlfcn.h>

#include "supervisor/http/curl_forward.h"

namespace vantrel::supervisor::http {
namespace {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

template <class F>
void find_curl_function(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(::dlsym(library, name));
}

// Opened once, for the life of the process; null when it cannot be opened or lacks one
// of the functions.
const CurlLibrary* curl_library() {
  static const CurlLibrary* const loaded = []() -> const CurlLibrary* {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlLibrary functions;
    find_curl_function(library, "curl_global_init", functions.global_init);
    find_curl_function(library, "curl_easy_init", functions.easy_init);
    find_curl_function(library, "curl_easy_cleanup", functions.easy_cleanup);
    find_curl_function(library, "curl_easy_setopt", functions.easy_setopt);
    find_curl_function(library, "curl_easy_getinfo", functions.easy_getinfo);
    find_curl_function(library, "curl_easy_pause", functions.easy_pause);
    find_curl_function(library, "curl_easy_strerror", functions.easy_strerror);
    find_curl_function(library, "curl_free", functions.free);
    find_curl_function(library, "curl_slist_append", functions.slist_append);
    find_curl_function(library, "curl_slist_free_all", functions.slist_free_all);
    find_curl_function(library, "curl_multi_init", functions.multi_init);
    find_curl_function(library, "curl_multi_cleanup", functions.multi_cleanup);
    find_curl_function(library, "curl_multi_add_handle", functions.multi_add_handle);
    find_curl_function(library, "curl_multi_remove_handle", functions.multi_remove_handle);
    find_curl_function(library, "curl_multi_perform", functions.multi_perform);
    find_curl_function(library, "curl_multi_poll", functions.multi_poll);
    find_curl_function(library, "curl_multi_info_read", functions.multi_info_read);
    find_curl_function(library, "curl_multi_strerror", functions.multi_strerror);
    find_curl_function(library, "curl_url", functions.url);
    find_curl_function(library, "curl_url_cleanup", functions.url_cleanup);
    find_curl_function(library, "curl_url_get", functions.url_get);
    find_curl_function(library, "curl_url_set", functions.url_set);
    const bool complete = functions.global_init && functions.easy_init && functions.easy_cleanup &&
                          functions.easy_setopt && functions.easy_getinfo && functions.easy_pause &&
                          functions.easy_strerror && functions.free && functions.slist_append &&
                          functions.slist_free_all && functions.multi_init && functions.multi_cleanup &&
                          functions.multi_add_handle && functions.multi_remove_handle && functions.multi_perform &&
                          functions.multi_poll && functions.multi_info_read && functions.multi_strerror &&
                          functions.url && functions.url_cleanup && functions.url_get && functions.url_set;
    return complete ? &functions : nullptr;
  }();
  return loaded;
}

// The library once the program has asked for libcurl at all: every handle passed to a
// function below came from the library, so it is open whenever one exists.
const CurlLibrary& opened_curl_library() { return *curl_library(); }

}  // namespace
}  // namespace vantrel::supervisor::http

extern "C" {

CURLcode(curl_global_init)(long flags) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->global_init(flags) : CURLE_FAILED_INIT;
}

CURL*(curl_easy_init)(void) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->easy_init() : nullptr;
}

void(curl_easy_cleanup)(CURL* curl) {
  if (curl != nullptr) vantrel::supervisor::http::opened_curl_library().easy_cleanup(curl);
}

CURLcode vantrel_curl_setopt_long(CURL* curl, CURLoption option, long value) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode vantrel_curl_setopt_pointer(CURL* curl, CURLoption option, void* value) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode vantrel_curl_setopt_off_t(CURL* curl, CURLoption option, curl_off_t value) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->easy_setopt(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode vantrel_curl_getinfo(CURL* curl, CURLINFO info, void* out) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->easy_getinfo(curl, info, out) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_pause)(CURL* handle, int bitmask) {
  return vantrel::supervisor::http::opened_curl_library().easy_pause(handle, bitmask);
}

const char*(curl_easy_strerror)(CURLcode code) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->easy_strerror(code) : "libcurl could not be loaded";
}

void(curl_free)(void* p) {
  if (p != nullptr) vantrel::supervisor::http::opened_curl_library().free(p);
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* data) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->slist_append(list, data) : nullptr;
}

void(curl_slist_free_all)(struct curl_slist* list) {
  if (list != nullptr) vantrel::supervisor::http::opened_curl_library().slist_free_all(list);
}

CURLM*(curl_multi_init)(void) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->multi_init() : nullptr;
}

CURLMcode(curl_multi_cleanup)(CURLM* multi_handle) {
  return multi_handle != nullptr ? vantrel::supervisor::http::opened_curl_library().multi_cleanup(multi_handle)
                                 : CURLM_BAD_HANDLE;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi_handle, CURL* curl_handle) {
  return vantrel::supervisor::http::opened_curl_library().multi_add_handle(multi_handle, curl_handle);
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi_handle, CURL* curl_handle) {
  return vantrel::supervisor::http::opened_curl_library().multi_remove_handle(multi_handle, curl_handle);
}

CURLMcode(curl_multi_perform)(CURLM* multi_handle, int* running_handles) {
  return vantrel::supervisor::http::opened_curl_library().multi_perform(multi_handle, running_handles);
}

CURLMcode(curl_multi_poll)(CURLM* multi_handle, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                           int* ret) {
  return vantrel::supervisor::http::opened_curl_library().multi_poll(multi_handle, extra_fds, extra_nfds, timeout_ms,
                                                                     ret);
}

CURLMsg*(curl_multi_info_read)(CURLM* multi_handle, int* msgs_in_queue) {
  return vantrel::supervisor::http::opened_curl_library().multi_info_read(multi_handle, msgs_in_queue);
}

const char*(curl_multi_strerror)(CURLMcode code) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->multi_strerror(code) : "libcurl could not be loaded";
}

CURLU*(curl_url)(void) {
  const auto* library = vantrel::supervisor::http::curl_library();
  return library ? library->url() : nullptr;
}

void(curl_url_cleanup)(CURLU* handle) {
  if (handle != nullptr) vantrel::supervisor::http::opened_curl_library().url_cleanup(handle);
}

CURLUcode(curl_url_get)(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  return vantrel::supervisor::http::opened_curl_library().url_get(handle, what, part, flags);
}

CURLUcode(curl_url_set)(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  return vantrel::supervisor::http::opened_curl_library().url_set(handle, what, part, flags);
}

}  // extern "C"
