// libcurl, loaded on first use. The program links these stand-ins for the
// libcurl functions that http.cpp calls instead of the library itself: loading
// libcurl with its TLS, LDAP, SSH and RTMP dependencies costs about 15 ms
// before main, on every start, while only an update check needs it. The first
// call opens the library once; every call then forwards to the real function.
// The opening waits for the start-up gate, so that it never holds up the
// reveal of the window (the launch-time update check starts just before it).
//
// The stand-ins are hidden: the program exports its symbols (GTK's module
// loading asks for that), and libcurl's own calls of its functions must not
// bind to them.
#include <sys/socket.h>  // what curl.h includes, declared before the hidden block
#include <sys/time.h>
#include <sys/types.h>

#include <climits>
#include <cstdio>

#define CURL_DISABLE_TYPECHECK  // the checking macros would rename the definitions below
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop
#include <dlfcn.h>

#include <cstdarg>

#include "platform/base/startup_gate.hpp"

static_assert(LIBCURL_VERSION_MAJOR == 7 || LIBCURL_VERSION_MAJOR == 8, "libcurl.so.4 carries versions 7 and 8");

namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr const char* kNotLoaded = "libcurl could not be loaded";

struct Api {
    CURLcode (*global_init)(long);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_perform)(CURL*);
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    curl_version_info_data* (*version_info)(CURLversion);
};

template <class Fn>
bool bind(void* library, const char* name, Fn& fn) {
    void* address = dlsym(library, name);
    fn = reinterpret_cast<Fn>(address);
    return address != nullptr;
}

// Null when the library or one of its functions is missing.
const Api* api() {
    static const Api* const loaded = []() -> const Api* {
        base::startup_gate::wait();
        void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        static Api a{};
        const bool ok = bind(library, "curl_global_init", a.global_init) &&
                        bind(library, "curl_easy_init", a.easy_init) &&
                        bind(library, "curl_easy_setopt", a.easy_setopt) &&
                        bind(library, "curl_easy_perform", a.easy_perform) &&
                        bind(library, "curl_easy_cleanup", a.easy_cleanup) &&
                        bind(library, "curl_easy_getinfo", a.easy_getinfo) &&
                        bind(library, "curl_easy_strerror", a.easy_strerror) &&
                        bind(library, "curl_slist_append", a.slist_append) &&
                        bind(library, "curl_slist_free_all", a.slist_free_all) &&
                        bind(library, "curl_version_info", a.version_info);
        return ok ? &a : nullptr;
    }();
    return loaded;
}

}  // namespace

#pragma GCC visibility push(hidden)
extern "C" {

CURLcode curl_global_init(long flags) {
    const Api* a = api();
    return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
    const Api* a = api();
    return a ? a->easy_init() : nullptr;
}

// The one argument after the option is read as libcurl reads it: its type
// follows from the option's number.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    const Api* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, option);
    CURLcode result;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        result = a->easy_setopt(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        result = a->easy_setopt(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        result = a->easy_setopt(curl, option, va_arg(args, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        result = a->easy_setopt(curl, option, va_arg(args, curl_off_t));
    } else {
        result = a->easy_setopt(curl, option, va_arg(args, void*));
    }
    va_end(args);
    return result;
}

CURLcode curl_easy_perform(CURL* curl) {
    const Api* a = api();
    return a ? a->easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
    if (const Api* a = api()) a->easy_cleanup(curl);
}

// Every piece of information is written through the one pointer argument.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    const Api* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return a->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
    const Api* a = api();
    return a ? a->easy_strerror(code) : kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const Api* a = api();
    return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    if (const Api* a = api()) a->slist_free_all(list);
}

curl_version_info_data* curl_version_info(CURLversion age) {
    static curl_version_info_data none{};
    const Api* a = api();
    return a ? a->version_info(age) : &none;
}

}  // extern "C"
#pragma GCC visibility pop
