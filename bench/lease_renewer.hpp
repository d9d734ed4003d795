#pragma once
// Renews a whole broker's owner lease through its local API, as an owner
// does, every 20 s (well inside its 120 s) until destroyed, so a long
// measurement never sees the broker end on its own.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/broker/http_probe.hpp"

namespace atb_bench {

class LeaseRenewer {
 public:
  LeaseRenewer(int port, std::string api_key)
      : thread_([this, port, key = std::move(api_key)] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stop_; })) {
            lock.unlock();
            const std::string req =
                "POST /api/session/renew HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\nx-api-key: " + key +
                "\r\ncontent-length: 0\r\n\r\n";
            (void)atb_test::http_exchange(port, req, std::chrono::seconds(30));
            lock.lock();
          }
        }) {}
  ~LeaseRenewer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LeaseRenewer(const LeaseRenewer&) = delete;
  LeaseRenewer& operator=(const LeaseRenewer&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace atb_bench
