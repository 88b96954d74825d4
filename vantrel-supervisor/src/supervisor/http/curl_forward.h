/* The fixed-argument forms of libcurl's two variadic functions. The variadic entry points
   are written in C (curl_variadic.c): there an option's enumeration is an integer type
   that arguments are not promoted past, so reading the values that follow it is well
   defined, which it is not for an enumeration in C++. They pass each value on, by its
   type, to these, which forward to the opened library (curl_library.cpp). */
#ifndef VANTREL_SUPERVISOR_HTTP_CURL_FORWARD_H
#define VANTREL_SUPERVISOR_HTTP_CURL_FORWARD_H

#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

CURLcode vantrel_curl_setopt_long(CURL* curl, CURLoption option, long value);
CURLcode vantrel_curl_setopt_pointer(CURL* curl, CURLoption option, void* value);
CURLcode vantrel_curl_setopt_off_t(CURL* curl, CURLoption option, curl_off_t value);
CURLcode vantrel_curl_getinfo(CURL* curl, CURLINFO info, void* out);

#ifdef __cplusplus
}
#endif

#endif
