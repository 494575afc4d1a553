#pragma once
// A scripted HTTP/1.1 server standing in for an eSCL scanner: it listens on
// an address inside a network namespace and answers each request with what
// the test's handler returns (status, headers, body, framing, delays).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltaro::testing {

class NetNamespace;

struct FakeRequest {
  std::string method;
  std::string target;  // the request target as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header, any letter case of its name; "" if absent.
  std::string header(std::string_view name) const;
};

struct FakeReply {
  enum class Framing { content_length, chunked, close };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::content_length;
  std::size_t chunk_size = 16384;
  std::chrono::milliseconds head_delay{0};  // before the head is sent
  bool hold = false;                        // send nothing until release()
  bool drop = false;                        // close the connection unanswered
  std::string raw;                          // sent verbatim instead, then closed
};

class FakeEsclScanner {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Listens on address:port (0: any free port) inside `ns` (null: the
  // calling thread's namespace).
  FakeEsclScanner(const NetNamespace* ns, const std::string& address, std::uint16_t port = 0);
  ~FakeEsclScanner();
  FakeEsclScanner(const FakeEsclScanner&) = delete;
  FakeEsclScanner& operator=(const FakeEsclScanner&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  void set_handler(Handler h);
  // The requests received so far.
  std::vector<FakeRequest> requests() const;
  // How many requests are held right now (hold = true).
  int held() const;
  // Lets every held reply go (it is then sent as scripted).
  void release();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
  int held_ = 0;
  std::uint64_t release_gen_ = 0;
  bool stopping_ = false;
  std::thread accept_thread_;
};

// A small, well-formed capabilities document.
std::string sample_capabilities_xml();

}  // namespace veltaro::testing
