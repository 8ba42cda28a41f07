// The HTTPS client of the ACME client: one libcurl easy handle per request,
// run on the blocking pool. The transfer's progress callback stops it when
// the awaiting coroutine is cancelled or the client's token is.
#include <dirent.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "runtime/async.h"
#include "tls/acme_client.h"

namespace kavro::tls::acme {

namespace {

// Has to finish before the first curl_easy_init, which would otherwise do the global setup itself;
// make_https_client calls it, and call_once makes concurrent callers wait for one setup.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted authorities come from OpenSSL's default places, so that
// SSL_CERT_FILE and SSL_CERT_DIR can name others (a test's own authority).
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool directory_has_entries(const char* path) {
  DIR* d = path ? ::opendir(path) : nullptr;
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".." along with hidden files, so an otherwise empty directory counts as having
    // no entries.
    if (e->d_name[0] != '.') {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// Whether OpenSSL's default places hold at least one authority.
bool trusted_authorities_found() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return false;
  bool found = false;
  if (SSL_CTX_set_default_verify_paths(ctx) == 1) {
    // The store lends this list, so only the context is freed. It holds what the default file
    // supplied; certificates in the default directory are looked up on demand during verification
    // and don't show here, hence the directory check below.
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    found = objects != nullptr && sk_X509_OBJECT_num(objects) > 0;
  }
  SSL_CTX_free(ctx);
  if (found) return true;
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return directory_has_entries(dir ? dir : X509_get_default_cert_dir());
}

// Shared by the awaiting coroutine and the pool thread. `abandoned` is atomic because the
// cancellation handler sets it while the transfer is reading it.
struct Transfer {
  Https::Request request;
  CancelToken token;
  std::chrono::milliseconds timeout;
  std::atomic<bool> abandoned{false};
  HttpResponse response;
  bool too_large = false;
};

// `name` must be lower case, as only the line's characters are folded. The size check keeps the
// look at the colon within the line.
bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  return true;
}

// Call only after header_is matched, so that the colon is there to skip: "Retry-After: 120\r\n"
// with 11 loses its first 12 characters, then the blanks and line end, leaving "120".
std::string header_value(std::string_view line, size_t name_len) {
  std::string_view v = line.substr(name_len + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

// libcurl hands over one header line per call, not null-terminated, and fails the transfer unless
// the full length is returned.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  HttpResponse& r = t->response;
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (after a 100 Continue, say): only the last one's headers count.
    r.location.reset();
    r.replay_nonce.reset();
    r.retry_after.reset();
    r.content_type.clear();
  } else if (header_is(line, "replay-nonce")) {
    r.replay_nonce = header_value(line, 12);
  } else if (header_is(line, "location")) {
    r.location = header_value(line, 8);
  } else if (header_is(line, "retry-after")) {
    r.retry_after = header_value(line, 11);
  } else if (header_is(line, "content-type")) {
    r.content_type = header_value(line, 12);
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Checked before appending, so the body never outgrows the limit: with a limit of 100 and 90
  // bytes held, 10 more fit and 11 are refused. Returning 0 then makes libcurl fail with a write
  // error, and `too_large` tells run_transfer the real cause.
  if (t->response.body.size() + len > t->request.max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Non-zero makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK. Relaxed order is enough
  // because the flag publishes no other data.
  return t->abandoned.load(std::memory_order_relaxed) || t->token.is_cancelled() ? 1 : 0;
}

std::string_view method_name(Https::Method m) {
  switch (m) {
    case Https::Method::Get: return "GET";
    case Https::Method::Head: return "HEAD";
    case Https::Method::Post: return "POST";
  }
  return "GET";
}

// Blocks its thread until the transfer ends. The response is moved out at the end, so a Transfer
// serves one run.
Result<HttpResponse> run_transfer(Transfer& t) {
  const Https::Request& rq = t.request;
  const auto failed = [&](std::string why) {
    return Error(fmt::format("{} {} failed", method_name(rq.method), rq.url), Error(std::move(why)));
  };
  // The request may have waited for a pool thread; one cancelled by then never opens a connection.
  if (t.token.is_cancelled()) return failed("cancelled");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return failed("libcurl couldn't make a handle");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  // An empty value removes the header, so a larger POST doesn't pause for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  if (rq.method == Https::Method::Post)
    headers = curl_slist_append(headers, fmt::format("Content-Type: {}", rq.content_type).c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, rq.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps libcurl from using signals for its timeouts, which isn't sound with transfers on several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "kavro-relay");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Clearing both drops libcurl's built-in authority locations and leaves use_default_verify_paths
  // as the source, matching what trusted_authorities_found examined.
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress calls are off by default; without this line on_progress would not run and
  // cancellation could not stop a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (rq.method == Https::Method::Head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (rq.method == Https::Method::Post) {
    // libcurl keeps this pointer without copying, so the body must stay unchanged in `t` until the
    // transfer ends. The explicit size lets it contain null bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, rq.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // The specific causes go first, since an oversized answer also leaves `rc` as an error. An HTTP
  // status such as 404 is no failure here: it is returned in the response for the caller to judge.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return failed("cancelled");
  if (t.too_large) return failed(fmt::format("the answer is larger than {} bytes", rq.max_body));
  if (rc != CURLE_OK) return failed(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace

Https::Https(Runtime& rt, CancelToken cancel, std::chrono::milliseconds timeout)
    : rt_(rt), cancel_(std::move(cancel)), timeout_(timeout) {}

Awaitable<Result<HttpResponse>> Https::send(Request request) {
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  t->token = cancel_;
  t->timeout = timeout_;
  Runtime* rt = &rt_;
  auto init = [rt, t](auto handler) {
    // Taken before the handler is moved into shared ownership below, which lets copyable callables
    // carry a move-only handler.
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Cancelling the awaiting coroutine stops the transfer at its next progress call.
    if (slot.is_connected()) slot.assign([t](asio::cancellation_type) { t->abandoned.store(true); });
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    rt->spawn_blocking([h, t] {
      auto result = std::make_shared<Result<HttpResponse>>(run_transfer(*t));
      auto ex = asio::get_associated_executor(*h);
      // The pool thread doesn't resume the coroutine itself: completion is posted to the handler's
      // executor, where the slot is cleared first so that a later cancellation no longer reaches
      // this transfer.
      asio::post(ex, [h, result]() mutable {
        auto s = asio::get_associated_cancellation_slot(*h);
        if (s.is_connected()) s.clear();
        std::move(*h)(std::move(*result));
      });
    });
  };
  // The signature carries no error code, so failures, cancellation included, reach the caller as
  // an error Result rather than an exception.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(init, asio::use_awaitable);
}

Result<std::shared_ptr<Https>> make_https_client(Runtime& rt, CancelToken cancel, std::chrono::milliseconds timeout) {
  global_init();
  // Fails at setup, where the cause is plain, instead of at each request's certificate check.
  if (!trusted_authorities_found())
    return Error("couldn't set up the HTTPS client", Error("no trusted certificate authority could be loaded"));
  return std::make_shared<Https>(rt, std::move(cancel), timeout);
}

}  // namespace kavro::tls::acme
