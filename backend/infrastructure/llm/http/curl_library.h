#pragma once

#include <curl/curl.h>

namespace vellumor::llm {

// libcurl's functions the HTTP client calls. The library and the two dozen it
// needs (TLS, LDAP, Kerberos, SSH…) are loaded when the first request is made,
// not when the program starts: a start of the backend, of its worker or of a
// test program then maps some 275 fewer pages, and most of them never talk to
// a model.
struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loaded and initialised once; throws HttpTransportError, in Chinese, when
// the library cannot be loaded.
const CurlLibrary& curl_library();

}  // namespace vellumor::llm
