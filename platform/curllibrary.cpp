// libcurl's functions as this program calls them, each handing the call to libcurl once libcurl
// is loaded, on the first call of any. Linked instead, libcurl would come with the thirty
// libraries below it (OpenSSL's TLS, GnuTLS, Kerberos, LDAP, SSH, IDN…), whose loading and
// relocation took a third of pelix-cli's start for every command, including those that fetch
// nothing: a search, the record's commands, a download whose keyword matches nothing.
//
// The program links no libcurl: these definitions are the ones its calls reach. libcurl is
// looked up by its soname, as the dynamic linker would have; when it cannot be loaded, the call
// throws, and the run that made it fails saying why.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <stdexcept>
#include <string>

namespace {

void *library() {
    static void *const handle = [] {
        void *loaded = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!loaded)
            throw std::runtime_error(std::string("无法载入 libcurl：") + ::dlerror());
        return loaded;
    }();
    return handle;
}

template <typename Function> Function *real(const char *name) {
    void *found = ::dlsym(library(), name);
    if (!found)
        throw std::runtime_error(std::string("libcurl 中没有 ") + name);
    return reinterpret_cast<Function *>(found);
}

// libcurl's own function of the same name and type as the one this is used in.
#define LIBCURL(name) static auto *const call = real<decltype(name)>(#name)

// The one argument after an option, read as the type the option's number says it is (the
// option kinds' bases are the same for easy and multi handles).
template <typename Set, typename Handle, typename Option>
CURLcode setWithArgument(Set set, Handle handle, Option option, va_list args) {
    if (option < CURLOPTTYPE_OBJECTPOINT)
        return CURLcode(set(handle, option, va_arg(args, long)));
    if (option < CURLOPTTYPE_FUNCTIONPOINT)
        return CURLcode(set(handle, option, va_arg(args, void *)));
    if (option < CURLOPTTYPE_OFF_T)
        return CURLcode(set(handle, option, va_arg(args, void (*)())));
    if (option < CURLOPTTYPE_BLOB)
        return CURLcode(set(handle, option, va_arg(args, curl_off_t)));
    return CURLcode(set(handle, option, va_arg(args, void *)));
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    LIBCURL(curl_global_init);
    return call(flags);
}

CURL *curl_easy_init() {
    LIBCURL(curl_easy_init);
    return call();
}

void curl_easy_cleanup(CURL *easy) {
    LIBCURL(curl_easy_cleanup);
    call(easy);
}

void curl_easy_reset(CURL *easy) {
    LIBCURL(curl_easy_reset);
    call(easy);
}

CURLcode curl_easy_perform(CURL *easy) {
    LIBCURL(curl_easy_perform);
    return call(easy);
}

CURLcode curl_easy_pause(CURL *easy, int bitmask) {
    LIBCURL(curl_easy_pause);
    return call(easy, bitmask);
}

const char *curl_easy_strerror(CURLcode code) {
    LIBCURL(curl_easy_strerror);
    return call(code);
}

CURLcode curl_easy_setopt(CURL *easy, CURLoption option, ...) {
    LIBCURL(curl_easy_setopt);
    va_list args;
    va_start(args, option);
    const CURLcode code = setWithArgument(call, easy, option, args);
    va_end(args);
    return code;
}

// Every CURLINFO_ takes a pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL *easy, CURLINFO info, ...) {
    LIBCURL(curl_easy_getinfo);
    va_list args;
    va_start(args, info);
    void *answer = va_arg(args, void *);
    va_end(args);
    return call(easy, info, answer);
}

CURLM *curl_multi_init() {
    LIBCURL(curl_multi_init);
    return call();
}

CURLMcode curl_multi_cleanup(CURLM *multi) {
    LIBCURL(curl_multi_cleanup);
    return call(multi);
}

CURLMcode curl_multi_add_handle(CURLM *multi, CURL *easy) {
    LIBCURL(curl_multi_add_handle);
    return call(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM *multi, CURL *easy) {
    LIBCURL(curl_multi_remove_handle);
    return call(multi, easy);
}

CURLMcode curl_multi_perform(CURLM *multi, int *running) {
    LIBCURL(curl_multi_perform);
    return call(multi, running);
}

CURLMcode curl_multi_poll(CURLM *multi, struct curl_waitfd *extra, unsigned int count, int timeoutMs,
                          int *ready) {
    LIBCURL(curl_multi_poll);
    return call(multi, extra, count, timeoutMs, ready);
}

CURLMcode curl_multi_wakeup(CURLM *multi) {
    LIBCURL(curl_multi_wakeup);
    return call(multi);
}

CURLMsg *curl_multi_info_read(CURLM *multi, int *queued) {
    LIBCURL(curl_multi_info_read);
    return call(multi, queued);
}

CURLMcode curl_multi_setopt(CURLM *multi, CURLMoption option, ...) {
    LIBCURL(curl_multi_setopt);
    va_list args;
    va_start(args, option);
    const auto code = CURLMcode(setWithArgument(call, multi, option, args));
    va_end(args);
    return code;
}

CURLSH *curl_share_init() {
    LIBCURL(curl_share_init);
    return call();
}

CURLSHcode curl_share_cleanup(CURLSH *share) {
    LIBCURL(curl_share_cleanup);
    return call(share);
}

// What to share is an int (curl_lock_data); the lock functions are functions; the rest pointers.
CURLSHcode curl_share_setopt(CURLSH *share, CURLSHoption option, ...) {
    LIBCURL(curl_share_setopt);
    va_list args;
    va_start(args, option);
    CURLSHcode code;
    if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
        code = call(share, option, va_arg(args, int));
    else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
        code = call(share, option, va_arg(args, void (*)()));
    else
        code = call(share, option, va_arg(args, void *));
    va_end(args);
    return code;
}

curl_slist *curl_slist_append(curl_slist *list, const char *line) {
    LIBCURL(curl_slist_append);
    return call(list, line);
}

void curl_slist_free_all(curl_slist *list) {
    LIBCURL(curl_slist_free_all);
    call(list);
}

} // extern "C"
