// Owners of libcurl handles (see platform/c_handle.h). Header only: a
// library that includes it links libcurl itself.
#pragma once

#include <curl/curl.h>

#include "platform/c_handle.h"

namespace platform::http {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;
using CurlHeaderList = CHandle<curl_slist, curl_slist_free_all>;

}  // namespace platform::http
