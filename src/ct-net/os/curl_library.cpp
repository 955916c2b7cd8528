/*
 * Loads libcurl at run time and fills one table of function pointers for the whole process. The
 * steps run in a fixed order: open the library, bind the functions, check for thread-safe setup,
 * then run the global setup. The table is handed out only when all of them succeed, so callers
 * test one pointer and not each function.
 */
#include "ct-net/os/curl_library.hpp"

#include <dlfcn.h>

namespace ct::net::os {

namespace {

// The name of the shared library the build linked against (its soname).
constexpr char kSoname[] = "libcurl.so.4";

// The target's own type supplies the signature for the cast, so the name given must be the
// function that type was declared from; the compiler cannot check the pairing.
template <typename F>
bool bind(void* handle, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(handle, name));
    return out != nullptr;
}

const CurlLibrary* load() {
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    // Static storage lets the returned pointer stay valid for the life of the process. A failed
    // bind can leave the table half filled, but then null is returned and no caller sees it.
    static CurlLibrary library;
    CurlLibrary& l = library;
    // These two are needed only during loading, so they stay out of the shared table.
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_version_info) version_info = nullptr;
    const bool bound = bind(handle, "curl_global_init", global_init) &&
                       bind(handle, "curl_version_info", version_info) &&
                       bind(handle, "curl_easy_init", l.easy_init) &&
                       bind(handle, "curl_easy_cleanup", l.easy_cleanup) &&
                       bind(handle, "curl_easy_setopt", l.easy_setopt) &&
                       bind(handle, "curl_easy_pause", l.easy_pause) &&
                       bind(handle, "curl_easy_strerror", l.easy_strerror) &&
                       bind(handle, "curl_multi_init", l.multi_init) &&
                       bind(handle, "curl_multi_cleanup", l.multi_cleanup) &&
                       bind(handle, "curl_multi_setopt", l.multi_setopt) &&
                       bind(handle, "curl_multi_add_handle", l.multi_add_handle) &&
                       bind(handle, "curl_multi_remove_handle", l.multi_remove_handle) &&
                       bind(handle, "curl_multi_socket_action", l.multi_socket_action) &&
                       bind(handle, "curl_multi_info_read", l.multi_info_read) &&
                       bind(handle, "curl_slist_append", l.slist_append) &&
                       bind(handle, "curl_slist_free_all", l.slist_free_all) &&
                       bind(handle, "curl_getdate", l.getdate) &&
                       bind(handle, "curl_share_init", l.share_init) &&
                       bind(handle, "curl_share_setopt", l.share_setopt) &&
                       bind(handle, "curl_share_cleanup", l.share_cleanup);
    if (!bound)
        return nullptr;
    // Set up while other threads may run: only a build that says it is thread-safe allows it.
    const curl_version_info_data* version = version_info(CURLVERSION_NOW);
    if (version == nullptr || (version->features & CURL_VERSION_THREADSAFE) == 0)
        return nullptr;
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return nullptr;
    return &library;
}

}  // namespace

const CurlLibrary* curl_library() {
    // The static's initialisation runs load() once, and threads that arrive meanwhile wait for it.
    // A failure is kept as well: null is returned from then on, without another attempt.
    static const CurlLibrary* const library = load();
    return library;
}

}  // namespace ct::net::os
