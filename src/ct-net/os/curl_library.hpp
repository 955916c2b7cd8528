// libcurl, loaded on the first HTTPS request rather than when a program starts. Linked in,
// it brings its whole chain (GnuTLS, Kerberos, LDAP, SSH, RTMP and their helpers, some of
// which set themselves up as they load) into every process: about 4 MB resident in a helper
// that may never make an outgoing request.
#pragma once

#include <curl/curl.h>

namespace ct::net::os {

// The libcurl functions the HTTPS client and the HTTP-date reader call, with libcurl's own signatures.
struct CurlLibrary {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_getdate) getdate;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
};

// libcurl loaded and set up (curl_global_init, which the thread-safe builds of libcurl allow
// while other threads run), once per process and never unloaded; null when it cannot be.
const CurlLibrary* curl_library();

}  // namespace ct::net::os
