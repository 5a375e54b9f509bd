/*
 * Performs one bounded HTTPS GET with libcurl and returns the status and body. curl_http_get
 * initialises libcurl once per process, builds an easy handle and header list owned by unique_ptr
 * deleters, limits protocols and timeouts, and optionally adds an extra CA bundle through
 * trust_extra_ca. The body streams into a Transfer through collect, which enforces the byte limit.
 * After the transfer, an overrun of that limit is reported ahead of any other libcurl error.
 */
#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "shell/common/http.h"

namespace murlo {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared with collect through CURLOPT_WRITEDATA: the body so far, its limit, and whether a
// chunk was refused for pushing past it.
struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// libcurl's write callback. body.size() never exceeds limit, because a chunk is appended only when
// it fits, so the subtraction cannot wrap: with limit 10 and 8 bytes held, a 3-byte chunk is
// refused and a 2-byte one is taken. Returning fewer bytes than given makes curl_easy_perform
// fail, and too_large tells that apart from other write errors.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (bytes > transfer->limit - transfer->body.size()) {
    transfer->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Reads the file as raw bytes; only a failure to open it is reported, as a text naming the path.
Result<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the CA file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Trust the system's authorities and, in test builds, one extra bundle. Setting CURLOPT_CAINFO
// alone would replace the system bundle, so when libcurl has a default bundle file the two are
// joined into one in-memory bundle; the default certificate folder stays in use either way.
Status trust_extra_ca(CURL* curl, const std::string& extra_ca_file, std::string& blob) {
  auto extra = read_whole_file(extra_ca_file);
  if (!extra) return std::unexpected(extra.error());
  char* default_bundle = nullptr;
  // CURLINFO_CAINFO yields the bundle path libcurl was built to use, or null when it has none.
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &default_bundle);
  if (default_bundle == nullptr || *default_bundle == '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, extra_ca_file.c_str());
    return {};
  }
  // An unreadable default bundle leaves only a newline and the extra CAs in the blob.
  // CURL_BLOB_NOCOPY makes libcurl read `blob` in place, so the string must live until the
  // transfer ends, which is why the caller owns it.
  auto system = read_whole_file(default_bundle);
  blob = (system ? *system : std::string()) + "\n" + *extra;
  curl_blob ca{blob.data(), blob.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  return {};
}

}  // namespace

Result<HttpResponse> curl_http_get(const HttpRequest& request, const std::string& extra_ca_file) {
  static std::once_flag initialised;
  static CURLcode init_result = CURLE_OK;
  // The once_flag runs curl_global_init on the first call only; its result is kept, so a failed
  // initialisation makes every later call fail the same way without retrying.
  std::call_once(initialised, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return fail("the HTTP library could not be initialised");

  if (!request.url.starts_with("https://")) return fail("only https addresses are fetched");

  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("the HTTP library could not start a transfer");
  CURL* handle = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // curl_slist_append returns the list's head, which after the first append is the pointer the
    // unique_ptr already holds. Releasing first keeps reset from freeing the list it is handed.
    // When an append fails, the list built so far is still owned and is freed on return.
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) return fail("out of memory");
    (void)headers.release();
    headers.reset(appended);
  }

  Transfer transfer;
  transfer.limit = request.max_body_bytes;
  // Declared here so the CA blob, like the headers and the error buffer, outlives
  // curl_easy_perform, which reads them.
  std::string ca_blob;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  // https only, for the first address and for every redirect.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A dead or stalled server cannot hold the calling thread for ever.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request.connect_timeout.count()));
  // Ends a transfer that moves under one byte per second for stall_timeout seconds: with a stall
  // timeout of 30, thirty silent seconds abort it.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(request.stall_timeout.count()));
  // libcurl then uses no signals for its timeouts.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Refused before the body comes when the server announces its size; counted otherwise.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  // An empty name leaves libcurl's default trust untouched.
  if (!extra_ca_file.empty()) {
    if (Status trusted = trust_extra_ca(handle, extra_ca_file, ca_blob); !trusted) {
      return std::unexpected(trusted.error());
    }
  }

  const CURLcode code = curl_easy_perform(handle);
  // A refused chunk surfaces as a write error, so the size flag is checked before the libcurl
  // code, to report the limit instead.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return fail("the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes");
  }
  if (code != CURLE_OK) {
    // The error buffer holds libcurl's specific message when it wrote one; otherwise the generic
    // text for the code is used.
    return fail(std::string("request failed: ") +
                (error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  HttpResponse response;
  // Any HTTP status, 404 or 500 included, comes back as a response; only transport failures became
  // errors above.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace murlo
