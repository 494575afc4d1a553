/*
 * Serves scripted HTTP/1.1 replies for tests. The constructor binds a listening socket, inside the
 * namespace when one is given, and starts accept_loop, which spawns one serve thread per
 * connection. Each serve thread parses requests with read_request, then records each request and
 * asks the handler for a reply under mutex_, then sends it with the chosen framing. Holds, head
 * delays and shutdown all wait on cv_. The destructor sets stopping_, shuts the open connections,
 * wakes the accept poll through stop_pipe_, and joins every thread.
 */
#include "veltaro/testing/fake_escl_scanner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "veltaro/testing/netns.hpp"

namespace veltaro::testing {
namespace {

// This is the largest header block accepted. The limit is checked before each read, so a head
// without a blank line fails once the buffer passes 65536 bytes.
constexpr std::size_t kMaxHead = 64 * 1024;

// Compares header names ASCII case-insensitively, byte by byte.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Loops until every byte is written, because send may write only part. MSG_NOSIGNAL makes a closed
// peer produce a false return instead of a SIGPIPE to the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads one request from the connection (buffer keeps what follows it).
bool read_request(int fd, std::string& buffer, FakeRequest& req) {
  // The buffer persists across calls on one connection. Bytes already read past the blank line,
  // such as a pipelined request or a body, are used before anything more is read.
  std::size_t end;
  for (;;) {
    end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buffer.size() > kMaxHead) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, std::size_t(n));
  }
  std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The method is the text before the first space and the target is the text between the first two
  // spaces; the HTTP version after them is not kept. A request line with fewer than two spaces
  // fails the read.
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    // Lines without a colon are skipped. Only leading spaces are trimmed from the value, so
    // trailing whitespace stays.
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  // The body is framed by Content-Length alone and is empty without that header. Bytes beyond the
  // length stay in buffer for the next request.
  std::size_t length = 0;
  if (auto cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
  while (buffer.size() < length) {
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, std::size_t(n));
  }
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return true;
}

// Chunk sizes are written in lowercase hex, e.g. 16384 becomes "4000".
std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

FakeEsclScanner::FakeEsclScanner(const NetNamespace* ns, const std::string& address,
                                 std::uint16_t port) {
  // Until set_handler is called, every request gets a 200 reply carrying the sample capabilities
  // document as text/xml.
  handler_ = [](const FakeRequest&) {
    FakeReply r;
    r.headers = {{"Content-Type", "text/xml"}};
    r.body = sample_capabilities_xml();
    return r;
  };
  // Port 0 lets the kernel choose a port; getsockname then reads the port actually bound into
  // port_.
  auto open_listener = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen_fd_ = fd;
  };
  // A socket stays in the namespace it was made in, whichever thread uses it.
  if (ns != nullptr) {
    // run_inside enters the namespace on a fresh thread, so the calling thread's namespace is
    // unchanged.
    ns->run_inside(open_listener);
  } else {
    open_listener();
  }
  // stop_pipe_ is the second wake-up source for accept_loop's poll. Without a listener, no accept
  // thread starts.
  if (listen_fd_ < 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) return;
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeEsclScanner::~FakeEsclScanner() {
  {
    // Shutting the open connections under the lock makes any serve thread blocked in recv return.
    // stopping_ stops accept_loop from adding connections after this pass.
    std::lock_guard g(mutex_);
    stopping_ = true;
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes serve threads waiting on a hold or a head_delay; they see stopping_ and end.
  cv_.notify_all();
  if (stop_pipe_[1] >= 0) (void)::write(stop_pipe_[1], "x", 1);
  // The accept thread is joined before conn_threads_ is iterated, because it is the only thread
  // that appends to that vector.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto& t : conn_threads_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void FakeEsclScanner::set_handler(Handler h) {
  std::lock_guard g(mutex_);
  handler_ = std::move(h);
}

std::vector<FakeRequest> FakeEsclScanner::requests() const {
  std::lock_guard g(mutex_);
  return requests_;
}

int FakeEsclScanner::held() const {
  std::lock_guard g(mutex_);
  return held_;
}

// Bumps a generation counter instead of setting a flag. Each held reply waits for the counter to
// move past the value it saw, so one release frees every reply held before it, and a reply held
// later waits for the next call. Example: at generation 3 two replies are held; release makes it 4
// and both go; a new hold records 4.
void FakeEsclScanner::release() {
  {
    std::lock_guard g(mutex_);
    ++release_gen_;
  }
  cv_.notify_all();
}

void FakeEsclScanner::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any activity on the stop pipe ends the loop, even when a connection is pending.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // stopping_ is checked under the lock, so a connection accepted during destruction is closed
    // instead of being added after the destructor's shutdown pass.
    std::lock_guard g(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeEsclScanner::serve(int fd) {
  std::string buffer;
  for (;;) {
    FakeRequest req;
    if (!read_request(fd, buffer, req)) break;
    FakeReply reply;
    {
      // The request is recorded and the handler runs with mutex_ held. A handler must therefore
      // not call requests(), held(), set_handler() or release() on this scanner, because each of
      // these locks the same mutex.
      std::unique_lock g(mutex_);
      requests_.push_back(req);
      reply = handler_(req);
      if (reply.hold) {
        ++held_;
        std::uint64_t gen = release_gen_;
        // wait releases mutex_ while the reply is held, so other connections and release() can
        // proceed.
        cv_.wait(g, [&] { return stopping_ || release_gen_ != gen; });
        --held_;
        if (stopping_) break;
      }
    }
    // drop ends the connection with no reply at all. raw, below, sends its bytes verbatim and
    // closes, bypassing status, headers and framing.
    if (reply.drop) break;
    if (reply.head_delay.count() > 0) {
      std::unique_lock g(mutex_);
      if (cv_.wait_for(g, reply.head_delay, [&] { return stopping_; })) break;
    }
    if (!reply.raw.empty()) {
      send_all(fd, reply.raw);
      break;
    }
    // The framing header is appended after the handler's own headers, so a handler header with the
    // same name appears twice.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    switch (reply.framing) {
      case FakeReply::Framing::content_length:
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        break;
      case FakeReply::Framing::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case FakeReply::Framing::close:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";
    bool ok = send_all(fd, head);
    if (ok && reply.framing == FakeReply::Framing::chunked) {
      std::string_view body = reply.body;
      // A chunk_size of 0 falls back to 16384. Example: a 40000-byte body goes out as chunks of
      // size 4000, 4000 and 1c40 (7232 bytes), followed by the terminating 0 chunk.
      std::size_t step = reply.chunk_size == 0 ? 16384 : reply.chunk_size;
      while (ok && !body.empty()) {
        std::size_t n = std::min(step, body.size());
        ok = send_all(fd, hex(n) + "\r\n") && send_all(fd, body.substr(0, n)) &&
             send_all(fd, "\r\n");
        body.remove_prefix(n);
      }
      ok = ok && send_all(fd, "0\r\n\r\n");
    } else if (ok) {
      ok = send_all(fd, reply.body);
    }
    // Otherwise the connection stays open for the next request. Close framing ends it, so the
    // client reads the body until the connection closes.
    if (!ok || reply.framing == FakeReply::Framing::close) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard g(mutex_);
  // The descriptor is closed here, after it left the list, so the destructor
  // never shuts down a number already reused.
  std::erase(conn_fds_, fd);
  ::close(fd);
}

// Returns a fixed document with one platen profile: RGB24 colour, JPEG output, 300 dpi, widths 16
// to 2550 and heights 16 to 3508.
std::string sample_capabilities_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<scan:ScannerCapabilities xmlns:scan=\"urn:veltaro-test:escl\" "
         "xmlns:pwg=\"urn:veltaro-test:pwg\">\n"
         "  <pwg:Version>2.63</pwg:Version>\n"
         "  <pwg:MakeAndModel>测试扫描仪 Model 1</pwg:MakeAndModel>\n"
         "  <scan:Platen><scan:PlatenInputCaps>\n"
         "    <scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>2550</scan:MaxWidth>\n"
         "    <scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>3508</scan:MaxHeight>\n"
         "    <scan:SettingProfiles><scan:SettingProfile>\n"
         "      <scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>\n"
         "      "
         "<scan:DocumentFormats><pwg:DocumentFormat>image/jpeg</pwg:DocumentFormat></"
         "scan:DocumentFormats>\n"
         "      <scan:SupportedResolutions><scan:DiscreteResolutions><scan:DiscreteResolution>\n"
         "        "
         "<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>\n"
         "      </scan:DiscreteResolution></scan:DiscreteResolutions></scan:SupportedResolutions>\n"
         "    </scan:SettingProfile></scan:SettingProfiles>\n"
         "  </scan:PlatenInputCaps></scan:Platen>\n"
         "</scan:ScannerCapabilities>\n";
}

}  // namespace veltaro::testing
