#include "broker/telemetry/sender.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/http_client.hpp"

namespace asio = boost::asio;

namespace atb::telemetry {

namespace {

constexpr std::chrono::seconds kRequestLimit{10};

}  // namespace

// The queue is a lock-free stack that the sender empties in one exchange and
// turns around, so producers only ever do one compare-and-swap. All sender
// work runs on a strand; `sleeping` says that no pass is running or posted.
struct CaptureSender::Impl : std::enable_shared_from_this<CaptureSender::Impl> {
  struct Node {
    std::string body;
    Node* next = nullptr;
  };

  std::atomic<Node*> head{nullptr};
  std::atomic<bool> closed{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> sleeping{false};
  std::string url;
  // Touched on the strand only, or after the context stopped.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::shared_ptr<net::HttpClient> client;
  std::deque<std::string> ready;

  ~Impl() { free_nodes(head.exchange(nullptr)); }

  static void free_nodes(Node* n) {
    while (n) delete std::exchange(n, n->next);
  }

  void push(std::string body) {
    if (closed.load(std::memory_order_acquire) || ended.load(std::memory_order_acquire)) return;
    Node* node = new Node{std::move(body), head.load(std::memory_order_relaxed)};
    while (
        !head.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
    }
    wake();
  }

  void close() {
    closed.store(true, std::memory_order_release);
    wake();
  }

  void wake() {
    if (sleeping.exchange(false, std::memory_order_acq_rel)) post_pass();
  }

  void post_pass() {
    if (ended.load(std::memory_order_acquire) || !strand) return;
    asio::post(*strand, [self = shared_from_this()] { self->pass(); });
  }

  // Moves everything pushed so far, oldest first, behind `ready`.
  bool take_pushed() {
    Node* n = head.exchange(nullptr, std::memory_order_acquire);
    if (!n) return false;
    std::vector<std::string> batch;
    while (n) {
      batch.push_back(std::move(n->body));
      delete std::exchange(n, n->next);
    }
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) ready.push_back(std::move(*it));
    return true;
  }

  // One step of the sender: post the next body, or go to sleep, or end.
  void pass() {
    if (ended.load()) return;
    for (;;) {
      if (ready.empty()) take_pushed();
      if (!ready.empty()) break;
      if (closed.load(std::memory_order_acquire)) {
        if (take_pushed()) continue;
        end();
        return;
      }
      sleeping.store(true, std::memory_order_release);
      bool more = head.load(std::memory_order_acquire) != nullptr || closed.load(std::memory_order_acquire);
      // A producer that saw `sleeping` has posted the next pass already.
      if (!more || !sleeping.exchange(false, std::memory_order_acq_rel)) return;
    }
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(ready.front());
    request.timeout = kRequestLimit;
    ready.pop_front();
    // The request keeps the sender alive, so what was queued before the last
    // handle went is still sent; stopping the client ends that hold.
    client->send(std::move(request), [self = shared_from_this()](net::HttpOutcome) { self->post_pass(); });
  }

  // Nothing queued and nothing in flight: a request in flight keeps
  // `sleeping` false until its answer's pass finds the queue empty.
  bool idle() const {
    return ended.load(std::memory_order_acquire) ||
           (sleeping.load(std::memory_order_acquire) && head.load(std::memory_order_acquire) == nullptr);
  }

  void end() {
    ended.store(true, std::memory_order_release);
    ready.clear();
    free_nodes(head.exchange(nullptr));
    // Released from a strand thread: the client lets its own thread go.
    client.reset();
  }
};

namespace {

// Lets the senders of one context go when the context is destroyed, before
// its scheduler: the HTTP client is stopped while its completions can still
// be queued, and nothing touches the context afterwards.
class SenderRegistry : public asio::execution_context::service {
 public:
  using key_type = SenderRegistry;
  static asio::execution_context::id id;

  explicit SenderRegistry(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  void add(const std::shared_ptr<CaptureSender::Impl>& sender) {
    std::lock_guard lock(mu_);
    senders_.push_back(sender);
  }

  bool idle() {
    std::lock_guard lock(mu_);
    for (auto& weak : senders_)
      if (auto s = weak.lock(); s && !s->idle()) return false;
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<CaptureSender::Impl>> senders;
    {
      std::lock_guard lock(mu_);
      senders.swap(senders_);
    }
    for (auto& weak : senders) {
      if (auto s = weak.lock()) {
        s->ended.store(true);
        s->client.reset();
        s->strand.reset();
      }
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<CaptureSender::Impl>> senders_;
};

asio::execution_context::id SenderRegistry::id;

}  // namespace

std::shared_ptr<CaptureSender> CaptureSender::start(asio::io_context& context, std::string url) {
  std::shared_ptr<net::HttpClient> client;
  try {
    net::HttpClientOptions options;
    options.default_timeout = kRequestLimit;
    client = net::HttpClient::create(std::move(options));
  } catch (const std::exception&) {
    return nullptr;
  }
  if (!client) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->url = std::move(url);
  impl->client = std::move(client);
  impl->strand.emplace(asio::make_strand(context.get_executor()));
  impl->sleeping.store(true);
  asio::use_service<SenderRegistry>(context).add(impl);
  return std::shared_ptr<CaptureSender>(new CaptureSender(std::move(impl)));
}

void CaptureSender::push(std::string body) {
  impl_->push(std::move(body));
}

void CaptureSender::close() {
  impl_->close();
}

CaptureSender::~CaptureSender() {
  impl_->close();
}

void wait_for_senders(asio::io_context& context, std::chrono::milliseconds bound) {
  if (!asio::has_service<SenderRegistry>(context)) return;
  auto& registry = asio::use_service<SenderRegistry>(context);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Off the pool, once the work is done: a short poll costs nothing here.
  while (!registry.idle() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace atb::telemetry
