// libcurl for the system's three HTTP users (the cloud zoo's session, the client module's HTTP
// client and the server status reporter): the one global set-up of the library and owners of an
// easy handle and of a header list. Header-only, so only the targets that include it (and link
// libcurl themselves) need the library.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace QV {

// The library's global set-up is not thread-safe and must come before the first handle: every
// handle of the module is made through curlEasyMake, which does it once.
inline void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
// A header list; it must outlive every transfer that was given it.
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// A new easy handle after the global set-up; empty when the library cannot make one.
inline CurlEasy curlEasyMake() {
  curlGlobalInit();
  return CurlEasy(curl_easy_init());
}

// Appends one header line to the list (made on the first line); the list stays as it was when
// the library cannot append.
inline void curlListAppend(CurlList& list, const char* line) {
  if (curl_slist* longer = curl_slist_append(list.get(), line)) {
    list.release();
    list.reset(longer);
  }
}

}  // namespace QV
