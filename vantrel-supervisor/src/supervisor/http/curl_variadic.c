/* libcurl's variadic functions, which take the value after the option by the option's
   type. The names are written in parentheses so that libcurl's type-checking macros of the
   same names leave these definitions alone. */
#include <stdarg.h>

#include "supervisor/http/curl_forward.h"

/* The option's number says the type of its value: a long, an object or function pointer,
   a curl_off_t, or a blob pointer. */
CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  va_list values;
  CURLcode result;
  va_start(values, option);
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = vantrel_curl_setopt_long(curl, option, va_arg(values, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = vantrel_curl_setopt_pointer(curl, option, va_arg(values, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = vantrel_curl_setopt_off_t(curl, option, va_arg(values, curl_off_t));
  } else {
    result = vantrel_curl_setopt_pointer(curl, option, va_arg(values, void*));
  }
  va_end(values);
  return result;
}

/* Every piece of information is written through a pointer. */
CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  va_list values;
  void* out;
  va_start(values, info);
  out = va_arg(values, void*);
  va_end(values);
  return vantrel_curl_getinfo(curl, info, out);
}
