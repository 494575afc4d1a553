#include "veltaro/test/tls_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace veltaro::test {
namespace {

// ASCII-only lowercasing, independent of locale, so header names compare case-insensitively.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Codes not listed get the generic phrase "Status" instead of failing.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// A limit of 1 MiB on bytes buffered while looking for the end of a head. It is checked before
// each read, so the buffer can pass it by up to one 16 KiB read.
constexpr std::size_t kMaxHead = 1 << 20;

}  // namespace

// Returns the first match in arrival order; header_count reveals duplicates this would hide.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  auto want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) return v;
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
  auto want = lower(name);
  std::size_t count = 0;
  for (const auto& h : headers)
    if (lower(h.first) == want) ++count;
  return count;
}

// The size is in lowercase hex, so 26 bytes frame as "1a\r\n" + data + "\r\n". Empty data yields
// "0\r\n\r\n", the closing chunk.
bool TlsConnection::send_chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame(size);
  frame.append(data);
  frame.append("\r\n");
  return send(frame);
}

// Headers go out in the given order and nothing is added, so the caller chooses the framing.
std::string http_head(int status, const HttpHeaders& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

// Content-Length is computed from the body and added after the caller's headers; a body of "ok"
// adds "Content-Length: 2".
std::string http_response(int status, const HttpHeaders& headers, std::string_view body) {
  HttpHeaders all = headers;
  all.emplace_back("Content-Length", std::to_string(body.size()));
  std::string out = http_head(status, all);
  out.append(body);
  return out;
}

// State shared by the acceptor, the workers and the public methods; everything after `lock` is
// read and written only while holding it.
struct TlsServer::Impl {
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  // Set only by the destructor; checked by accept_loop and before each request read.
  std::atomic<bool> stopping{false};

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  TlsHandler handler;
  std::vector<ReceivedRequest> requests;
  std::size_t connections = 0;
  std::size_t failed = 0;
  // Sockets of connections still being served, so the destructor can shut them down and unblock
  // their reads.
  std::set<int> live;
  struct Worker {
    std::thread thread;
    // Shared between the Worker entry and its thread; set after serve returns, so accept_loop
    // knows the thread can be joined without waiting.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  std::thread acceptor;

  void accept_loop();
  void serve(int fd);
};

namespace {

// The object handed to handlers. Bytes read past one request stay in buffer_, so pipelined
// requests are parsed on the next read_request.
class Connection final : public TlsConnection {
 public:
  Connection(SSL* ssl, int fd, int stop_fd) : ssl_(ssl), fd_(fd), stop_fd_(stop_fd) {}

  // Loops over partial writes; a failure marks the connection broken, so keep_going ends it after
  // the handler returns.
  bool send(std::string_view bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, bytes.data() + done, bytes.size() - done, &written) != 1) {
        broken_ = true;
        return false;
      }
      done += written;
    }
    return true;
  }

  // Waits on the stop pipe, not just a timer, so shutdown cuts the pause short. The pipe is never
  // drained, so after shutdown every pause returns at once.
  void pause(std::chrono::milliseconds duration) override {
    pollfd p{stop_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(duration.count()));
  }

  // Reads and discards client data until shutdown or an error, holding the connection open without
  // answering.
  void stall() override {
    char sink[4096];
    for (;;) {
      // Decrypted bytes already inside SSL would not wake a poll on the socket, so poll only when
      // none are pending.
      if (SSL_pending(ssl_) == 0) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) return;
        if (p[1].revents) return;
      }
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, sink, sizeof sink, &got) != 1) {
        broken_ = true;
        return;
      }
    }
  }

  void close_after() override { close_ = true; }

  // Reads one request; false when the peer closed or sent garbage.
  bool read_request(ReceivedRequest& out) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      // Reads more until the blank line arrives; fails when the limit is passed or the peer stops.
      if (buffer_.size() > kMaxHead || !fill()) return false;
    }
    // The raw head keeps its final CRLFCRLF; anything after it stays buffered as body or the next
    // request.
    out.raw_head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    std::string_view head(out.raw_head);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto s1 = line.find(' ');
    // Splits at the first and last space, so "GET /a b HTTP/1.1" gives target "/a b". A line with
    // a single space has s1 == s2 and is rejected.
    auto s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return false;
    out.method = std::string(line.substr(0, s1));
    out.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    out.version = std::string(line.substr(s2 + 1));
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      auto e = head.find("\r\n");
      std::string_view field = head.substr(0, e);
      // The head ends in CRLFCRLF, so every field line has a CRLF and the empty line ends the
      // loop.
      head.remove_prefix(e + 2);
      if (field.empty()) break;
      auto colon = field.find(':');
      // Field lines without a colon are skipped, not rejected.
      if (colon == std::string_view::npos) continue;
      out.headers.emplace_back(std::string(field.substr(0, colon)),
                               std::string(trim(field.substr(colon + 1))));
    }
    std::size_t length = 0;
    // Only the first Content-Length counts, and it must be bare digits; without one the body is
    // empty.
    if (auto cl = out.header("Content-Length")) {
      if (cl->empty() || cl->find_first_not_of("0123456789") != std::string::npos) return false;
      length = std::stoul(*cl);
    }
    while (buffer_.size() < length)
      if (!fill()) return false;
    out.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return true;
  }

  bool keep_going(const ReceivedRequest& req) const {
    // A handler's close_after or a failed send ends the connection even if the client asked to
    // keep it open.
    if (close_ || broken_) return false;
    auto c = req.header("Connection");
    return !(c && lower(*c) == "close");
  }

 private:
  // Appends whatever one SSL read returns; false on close or error.
  bool fill() {
    char buf[16384];
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &got) != 1) return false;
    buffer_.append(buf, got);
    return true;
  }

  SSL* ssl_;
  int fd_;
  int stop_fd_;
  std::string buffer_;
  bool close_ = false;
  bool broken_ = false;
};

}  // namespace

void TlsServer::Impl::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    // The stop pipe is checked before accepting, so no connection starts after shutdown begins.
    if (p[1].revents || stopping) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, such as a client that reset early, skips to the next wait.
    if (fd < 0) continue;
    // Answers go out as the handler writes them, not held back for an ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Reaped threads are joined after the lock is released, so joining doesn't hold up workers
    // waiting on it.
    std::vector<Worker> finished;
    {
      std::lock_guard g(lock);
      // Reap the threads of connections that have ended.
      auto keep = std::partition(workers.begin(), workers.end(),
                                 [](const Worker& w) { return !w.done->load(); });
      std::move(keep, workers.end(), std::back_inserter(finished));
      workers.erase(keep, workers.end());
      // The socket is added to live under the same lock as its worker, so the destructor sees
      // every socket a worker may be reading.
      live.insert(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back(Worker{std::thread([this, fd, done] {
                                 serve(fd);
                                 done->store(true);
                               }),
                               done});
    }
    for (auto& w : finished) w.thread.join();
  }
}

// A completed handshake counts in connections and a failed one in failed; both wake waiters.
void TlsServer::Impl::serve(int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    {
      std::lock_guard g(lock);
      ++connections;
    }
    changed.notify_all();
    Connection conn(ssl, fd, stop_pipe[0]);
    for (;;) {
      ReceivedRequest req;
      if (stopping || !conn.read_request(req)) break;
      TlsHandler h;
      {
        std::lock_guard g(lock);
        // The request is recorded before the handler runs, so wait_for_requests can return while
        // the answer is still being written. The handler is copied under the lock and called
        // outside it, so a handler may call set_handler or requests() without deadlock.
        requests.push_back(req);
        h = handler;
      }
      changed.notify_all();
      if (h) h(req, conn);
      if (!conn.keep_going(req)) break;
    }
    // Sends close_notify once and doesn't wait for the peer's reply.
    SSL_shutdown(ssl);
  } else {
    {
      std::lock_guard g(lock);
      ++failed;
    }
    changed.notify_all();
  }
  SSL_free(ssl);
  {
    std::lock_guard g(lock);
    // The socket is closed while holding the lock, together with its removal from live, so the
    // destructor never shuts down a descriptor number that was already closed and reused.
    live.erase(fd);
    ::close(fd);
  }
}

TlsServer::TlsServer(const std::string& cert_file, const std::string& key_file, TlsHandler handler,
                     const TlsServerOptions& options)
    : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-answer must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->handler = std::move(handler);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx) throw std::runtime_error("TLS server: SSL_CTX_new");
  // TLS 1.2 is the floor; tls12_only also makes it the ceiling.
  SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_2_VERSION);
  if (options.tls12_only) SSL_CTX_set_max_proto_version(impl_->ctx, TLS1_2_VERSION);
  SSL_CTX_set_dh_auto(impl_->ctx, 1);  // so a DHE suite can be offered
  // This list governs TLS 1.2 suites only, not TLS 1.3 ones; empty keeps OpenSSL's defaults.
  if (!options.tls12_ciphers.empty() &&
      SSL_CTX_set_cipher_list(impl_->ctx, options.tls12_ciphers.c_str()) != 1)
    throw std::runtime_error("TLS server: cipher list");
  // The chain file may hold the leaf followed by intermediates.
  if (SSL_CTX_use_certificate_chain_file(impl_->ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("TLS server: certificate or key");

  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("TLS server: pipe");
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (impl_->listen_fd < 0 ||
      ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 128) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("TLS server: listen");
  impl_->port = ntohs(addr.sin_port);
  // The raw Impl pointer stays valid because the destructor joins this thread before impl_ goes
  // away.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

// Order matters: the flag and pipe byte wake the acceptor and every pause or stall, and joining
// the acceptor first means no worker is added afterwards. Shutting down live sockets makes blocked
// SSL reads return, and only then can the workers be joined.
TlsServer::~TlsServer() {
  impl_->stopping = true;
  char one = 1;
  (void)!::write(impl_->stop_pipe[1], &one, 1);
  impl_->acceptor.join();
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard g(impl_->lock);
    for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
    // Workers are joined outside the lock, because each needs it to finish serve.
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->stop_pipe[0]);
  ::close(impl_->stop_pipe[1]);
  SSL_CTX_free(impl_->ctx);
}

std::uint16_t TlsServer::port() const { return impl_->port; }

// Takes effect from the next request read; a handler already running keeps its own copy.
void TlsServer::set_handler(TlsHandler handler) {
  std::lock_guard g(impl_->lock);
  impl_->handler = std::move(handler);
}

// Returns a snapshot copy, safe to inspect while workers keep appending.
std::vector<ReceivedRequest> TlsServer::requests() const {
  std::lock_guard g(impl_->lock);
  return impl_->requests;
}

std::size_t TlsServer::connections() const {
  std::lock_guard g(impl_->lock);
  return impl_->connections;
}

std::size_t TlsServer::failed_handshakes() const {
  std::lock_guard g(impl_->lock);
  return impl_->failed;
}

// Counts every request since the server started, not new ones; false means the timeout passed
// first.
bool TlsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock g(impl_->lock);
  return impl_->changed.wait_for(g, timeout, [&] { return impl_->requests.size() >= count; });
}

}  // namespace veltaro::test
