/*
 * Opens libcurl at run time and collects the addresses of its functions in one table. The first
 * call of curl_library does the work through load, which reports trouble as text instead of
 * throwing. That outcome lasts for the process: later calls return the same table or throw the
 * same failure.
 */
#include "infrastructure/llm/http/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "infrastructure/llm/http/http_errors.h"

namespace vellumor::llm {
namespace {

constexpr char kLibraryName[] = "libcurl.so.4";

struct Loaded {
  CurlLibrary functions{};
  std::string failure;  // empty once loaded
};

template <typename Function>
void resolve(void* library, const char* name, Function& slot, std::string& failure) {
  slot = reinterpret_cast<Function>(::dlsym(library, name));
  // Keeps the first missing name; later lookups still run but do not overwrite it.
  if (slot == nullptr && failure.empty()) failure = std::string("缺少函数 ") + name;
}

Loaded load() {
  Loaded loaded;
  // Never closed: handles and the library's own threads live until exit.
  void* library = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    // dlerror may return null, and an empty failure would read as loaded, so the library name
    // stands in.
    loaded.failure = reason != nullptr ? reason : kLibraryName;
    return loaded;
  }
  auto& f = loaded.functions;
  CURLcode (*global_init)(long) = nullptr;
  resolve(library, "curl_global_init", global_init, loaded.failure);
  resolve(library, "curl_easy_init", f.easy_init, loaded.failure);
  resolve(library, "curl_easy_setopt", f.easy_setopt, loaded.failure);
  resolve(library, "curl_easy_perform", f.easy_perform, loaded.failure);
  resolve(library, "curl_easy_getinfo", f.easy_getinfo, loaded.failure);
  resolve(library, "curl_easy_reset", f.easy_reset, loaded.failure);
  resolve(library, "curl_easy_cleanup", f.easy_cleanup, loaded.failure);
  resolve(library, "curl_easy_strerror", f.easy_strerror, loaded.failure);
  resolve(library, "curl_slist_append", f.slist_append, loaded.failure);
  resolve(library, "curl_slist_free_all", f.slist_free_all, loaded.failure);
  // The failure test must come first: global_init is null when its lookup failed.
  if (loaded.failure.empty() && global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    loaded.failure = "初始化失败";
  return loaded;
}

}  // namespace

const CurlLibrary& curl_library() {
  // Initialisation of a local static runs once even when threads race here. Since load returns
  // normally on failure, that result is kept too, and a library installed later is found only
  // after a restart.
  static const Loaded loaded = load();
  if (!loaded.failure.empty()) {
    throw HttpTransportError(CURLE_FAILED_INIT,
                             "无法加载网络库 " + std::string(kLibraryName) + "（" + loaded.failure +
                                 "）：模型请求无法发出。请安装 libcurl4 后重启笺舟。");
  }
  return loaded.functions;
}

}  // namespace vellumor::llm
