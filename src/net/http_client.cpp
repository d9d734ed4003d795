#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/http_message.hpp"

namespace atb::net {

namespace {

// Methods that may run twice without harm. libcurl silently sends a request
// again on a new connection when a reused one dies before any answer arrives;
// every other method goes out on a connection of its own, which libcurl never
// resends on.
bool may_run_twice(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpErrorKind::InvalidRequest;
    default:
      return HttpErrorKind::Other;
  }
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("libcurl could not be initialised");
  });
}

struct Transfer {
  HttpRequestId id = 0;
  HttpRequest request;
  HttpCallback done;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The transfer was ended on purpose once the caller had what it asked for.
  bool stopped_early = false;
  // How much of the body libcurl has read, when it reads it through on_upload.
  std::size_t body_read = 0;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->request.body_limit) {
    t->response.body.append(data, n);
    return n;
  }
  const std::size_t room = *t->request.body_limit - std::min(*t->request.body_limit, t->response.body.size());
  t->response.body.append(data, std::min(room, n));
  if (n <= room) return n;
  // Ends the transfer here; complete() takes the answer as it stands.
  t->stopped_early = true;
  return 0;
}

// The body, read once. libcurl rewinds a body through a seek callback
// before sending it again; with none set it cannot, and fails instead.
std::size_t on_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string& body = *t->request.body;
  const std::size_t n = std::min(size * count, body.size() - t->body_read);
  std::memcpy(buffer, body.data() + t->body_read, n);
  t->body_read += n;
  return n;
}

// The answer whose headers have just ended has no body to wait for.
bool nothing_follows(const Transfer& t, long status) {
  if (status == 204 || status == 304) return true;
  if (t.response.header("Transfer-Encoding")) return false;
  auto length = t.response.header("Content-Length");
  return length && *length == "0";
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx or a proxy's CONNECT answer).
    t->response.headers.clear();
    return line.size();
  }
  if (trim_http_blanks(line).empty()) {
    if (t->request.stop_at_success_headers) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299 && !nothing_follows(*t, status)) {
        t->stopped_early = true;
        return 0;
      }
    }
    return line.size();
  }
  add_http_header_line(t->response.headers, line);
  return line.size();
}

std::optional<HttpError> setup_transfer(Transfer& t, const HttpClientOptions& options) {
  if (auto bad = invalid_http_request(t.request)) return bad;
  t.easy = curl_easy_init();
  if (!t.easy) return HttpError{HttpErrorKind::Other, "could not create a transfer"};
  CURL* e = t.easy;
  const HttpRequest& r = t.request;

  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (curl_easy_setopt(e, CURLOPT_URL, r.url.c_str()) != CURLE_OK)
    return HttpError{HttpErrorKind::InvalidRequest, "invalid URL"};

  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());

  auto timeout = r.timeout ? r.timeout : options.default_timeout;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout ? static_cast<long>(timeout->count()) : 0L);

  const bool once_only_body = r.body && r.reuse_connection && !may_run_twice(r.method);
  if (once_only_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_upload);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
    if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  } else if (r.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (r.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  if (!may_run_twice(r.method) && !once_only_body) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

  // The caller's headers, then entries that stop libcurl from adding its own.
  auto append = [&t](const std::string& line) {
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (!next) return false;
    t.header_list = next;
    return true;
  };
  bool ok = true;
  for (const auto& h : r.headers)
    ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  if (!has_http_header(r.headers, "Accept")) ok = ok && append("Accept:");
  if (!has_http_header(r.headers, "Expect")) ok = ok && append("Expect:");
  if (r.body && !has_http_header(r.headers, "Content-Type")) ok = ok && append("Content-Type:");
  if (!ok) return HttpError{HttpErrorKind::Other, "out of memory"};
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  return std::nullopt;
}

// The outcome of a transfer libcurl has ended with `code`.
HttpOutcome outcome_of(Transfer& t, CURLcode code) {
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.stopped_early)) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }
  std::string message = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  return HttpError{kind_of(code), std::move(message)};
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLM* multi = nullptr;
  // Taken by whoever closes the client first (under `join_mu`), joined
  // outside the lock: the thread may itself be closing the client from a
  // completion callback.
  std::thread thread;
  std::thread::id thread_id;
  std::mutex join_mu;

  mutable std::mutex mu;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::vector<HttpRequestId> cancels;
  bool stopping = false;
  // Set by the transfer thread as its last step, for a closer that finds
  // the thread taken by another or detached.
  bool finished = false;
  std::condition_variable finished_cv;

  std::atomic<std::size_t> pending{0};
  std::atomic<HttpRequestId> next_id{1};

  // Touched by the transfer thread only.
  std::map<HttpRequestId, std::unique_ptr<Transfer>> active;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  void finish(std::unique_ptr<Transfer> t, HttpOutcome outcome) {
    HttpCallback done = std::move(t->done);
    t.reset();
    pending.fetch_sub(1);
    if (done) done(std::move(outcome));
  }

  std::optional<HttpError> setup(Transfer& t) { return setup_transfer(t, options); }

  void start(std::unique_ptr<Transfer> t) {
    if (auto bad = setup(*t)) {
      finish(std::move(t), std::move(*bad));
      return;
    }
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      finish(std::move(t), HttpError{HttpErrorKind::Other, "could not start the transfer"});
      return;
    }
    auto id = t->id;
    active.emplace(id, std::move(t));
  }

  void complete(CURL* easy, CURLcode code) {
    Transfer* raw = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw);
    if (!raw) return;
    auto it = active.find(raw->id);
    if (it == active.end()) return;
    auto t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, easy);
    HttpOutcome outcome = outcome_of(*t, code);
    finish(std::move(t), std::move(outcome));
  }

  void cancel_active(HttpRequestId id, const char* why) {
    auto it = active.find(id);
    if (it == active.end()) return;
    auto t = std::move(it->second);
    active.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    finish(std::move(t), HttpError{HttpErrorKind::Cancelled, why});
  }

  void begin_stopping() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    curl_multi_wakeup(multi);
  }

  // Stops the client; returns once its thread has finished (at once when
  // called from that thread, which then ends on its own).
  void close() {
    begin_stopping();
    if (std::this_thread::get_id() == thread_id) {
      std::lock_guard lock(join_mu);
      if (thread.joinable()) thread.detach();
      return;
    }
    std::thread taken;
    {
      std::lock_guard lock(join_mu);
      taken = std::move(thread);
    }
    if (taken.joinable()) {
      taken.join();
      return;
    }
    // Taken by another closer, or detached: wait for its last step.
    std::unique_lock lock(mu);
    finished_cv.wait(lock, [&] { return finished; });
  }

  void run() {
    run_transfers();
    std::lock_guard lock(mu);
    finished = true;
    finished_cv.notify_all();
  }

  void run_transfers() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      std::vector<HttpRequestId> to_cancel;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        fresh.swap(incoming);
        to_cancel.swap(cancels);
        stop = stopping;
      }
      for (auto& t : fresh) start(std::move(t));
      for (auto id : to_cancel) cancel_active(id, "request cancelled");
      if (stop) {
        while (!active.empty()) cancel_active(active.begin()->first, "HTTP client closed");
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      }
      // libcurl's own timers cut the wait short, and new work, a cancel and
      // the close wake it: an idle client need not wake every second.
      curl_multi_poll(multi, nullptr, 0, 30000, nullptr);
    }
  }
};

namespace {

// Every client's state, for `close_all`.
std::mutex g_clients_mu;
std::vector<std::weak_ptr<HttpClient::Impl>> g_clients;

void register_client(const std::shared_ptr<HttpClient::Impl>& impl) {
  std::lock_guard lock(g_clients_mu);
  std::erase_if(g_clients, [](const auto& w) { return w.expired(); });
  g_clients.push_back(impl);
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (!impl->multi) throw std::runtime_error("libcurl multi handle could not be created");
  // The thread keeps the state alive, so the last owner may let go of the
  // client from inside a completion callback.
  impl->thread = std::thread([state = impl] { state->run(); });
  impl->thread_id = impl->thread.get_id();
  register_client(impl);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::~HttpClient() {
  impl_->close();
}

void HttpClient::close_all() {
  std::vector<std::shared_ptr<Impl>> clients;
  {
    std::lock_guard lock(g_clients_mu);
    for (auto& w : g_clients)
      if (auto c = w.lock()) clients.push_back(std::move(c));
  }
  // All wind down at once; then each is waited for.
  for (auto& c : clients) c->begin_stopping();
  for (auto& c : clients) c->close();
}

HttpRequestId HttpClient::send(HttpRequest request, HttpCallback done) {
  auto t = std::make_unique<Transfer>();
  t->id = impl_->next_id.fetch_add(1);
  t->request = std::move(request);
  t->done = std::move(done);
  HttpRequestId id = t->id;
  impl_->pending.fetch_add(1);
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->stopping) {
      impl_->incoming.push_back(std::move(t));
      t = nullptr;
    }
  }
  if (t) {
    impl_->finish(std::move(t), HttpError{HttpErrorKind::Cancelled, "HTTP client closed"});
    return id;
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

void HttpClient::cancel(HttpRequestId id) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancels.push_back(id);
  }
  curl_multi_wakeup(impl_->multi);
}

std::size_t HttpClient::pending() const {
  return impl_->pending.load();
}

HttpOutcome send_blocking(HttpClient& client, HttpRequest request) {
  auto promise = std::make_shared<std::promise<HttpOutcome>>();
  auto future = promise->get_future();
  client.send(std::move(request), [promise](HttpOutcome outcome) { promise->set_value(std::move(outcome)); });
  return future.get();
}

struct CallerHttpClient::Impl {
  HttpClientOptions options;
  // Holds the kept connections between sends. Made by the first send, so
  // that a client that never sends never sets libcurl and its TLS up.
  CURLM* multi = nullptr;
  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }
};

CallerHttpClient::CallerHttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallerHttpClient::~CallerHttpClient() = default;

std::unique_ptr<CallerHttpClient> CallerHttpClient::create(HttpClientOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  return std::unique_ptr<CallerHttpClient>(new CallerHttpClient(std::move(impl)));
}

HttpOutcome CallerHttpClient::send(HttpRequest request) {
  if (!impl_->multi) {
    try {
      global_init();
    } catch (const std::exception& e) {
      if (request.while_waiting) request.while_waiting();
      return HttpError{HttpErrorKind::Other, e.what()};
    }
    impl_->multi = curl_multi_init();
    if (!impl_->multi) {
      if (request.while_waiting) request.while_waiting();
      return HttpError{HttpErrorKind::Other, "libcurl multi handle could not be created"};
    }
  }
  Transfer t;
  t.request = std::move(request);
  auto fail = [&t](HttpError error) -> HttpOutcome {
    if (t.request.while_waiting) t.request.while_waiting();
    return error;
  };
  if (auto bad = setup_transfer(t, impl_->options)) return fail(std::move(*bad));
  if (curl_multi_add_handle(impl_->multi, t.easy) != CURLM_OK)
    return fail(HttpError{HttpErrorKind::Other, "could not start the transfer"});
  std::optional<CURLcode> result;
  std::function<void()> while_waiting = std::move(t.request.while_waiting);
  auto before_waiting = [&while_waiting] {
    if (!while_waiting) return;
    auto call = std::move(while_waiting);
    while_waiting = nullptr;
    call();
  };
  while (!result) {
    int running = 0;
    curl_multi_perform(impl_->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) result = msg->data.result;
    }
    // libcurl's time limit ends the transfer; the poll only waits for it.
    if (!result) {
      before_waiting();
      curl_multi_poll(impl_->multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(impl_->multi, t.easy);
  before_waiting();
  return outcome_of(t, *result);
}

}  // namespace atb::net
