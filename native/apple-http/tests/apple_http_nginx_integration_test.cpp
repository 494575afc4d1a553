// The transport against a web server nobody here wrote: Debian's nginx,
// started privately on a free loopback port with a test certificate for
// the service host, speaking HTTP/2 over TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "transport_test_support.hpp"
#include "veltaro/support/base64.hpp"

// Passed to posix_spawn so nginx inherits this process's environment.
extern char** environ;

namespace veltaro::apple_http::testing {
namespace {

namespace fs = std::filesystem;
// Fixed install path. The test asserts it exists before starting anything.
constexpr const char* kNginx = "/usr/sbin/nginx";

// Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads.
// The socket is closed before nginx binds, so another process may take the port in between; the
// constructor retries for that reason.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A successful connect means nginx is listening. The probe connection is closed at once without
// sending anything.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Reads the whole file as bytes. A file that does not exist yet, such as access.log before any
// request, yields an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode writes the bytes unchanged, replacing any earlier content.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Owns a private nginx: the constructor creates a temporary tree, writes the served files and
// starts the server. The destructor stops it and deletes the tree.
class Nginx {
 public:
  Nginx() {
    std::string templ = (fs::temp_directory_path() / "veltaro-nginx-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    fs::create_directories(dir_ / "www/api");
    fs::create_directories(dir_ / "tmp");
    // The fixed seed gives the same 1 MiB of bytes each run. The copy kept in data_ is what
    // downloads are compared against.
    std::mt19937 rng(42);
    data_.resize(1 << 20);
    for (auto& c : data_) c = static_cast<char>(rng());
    write_file(dir_ / "www/api/data.bin", data_);
    // Starts with the PNG signature but is not a real image. nginx serves it as image/png because
    // of the types block in the config.
    write_file(dir_ / "www/api/pic.png", "\x89PNG\r\n\x1a\n-not-really-");

    // Up to five tries, each on a fresh port. start sets pid_ only once nginx accepts connections,
    // so a taken port or a crash just leads to the next try.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(free_loopback_port());
    if (pid_ <= 0)
      throw std::runtime_error("nginx did not start: " + read_file(dir_ / "error.log"));
  }

  ~Nginx() {
    // SIGTERM, then waitpid reaps the child. The tree is removed with an error_code so the
    // destructor never throws.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::uint16_t port() const { return port_; }
  const std::string& data() const { return data_; }
  // "request status protocol" lines, one per request nginx answered.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  void start(std::uint16_t port) {
    const auto& certs = LoopbackService::certs();
    const std::string d = dir_.string();
    const std::string host(build::SERVICE_HOST);
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format brief '$request $status $server_protocol';\n"
         << "  access_log " << d << "/access.log brief;\n"
         << "  client_body_temp_path " << d << "/tmp/body;\n"
         << "  proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  types { application/octet-stream bin; image/png png; }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port << " ssl http2;\n"
         << "    server_name " << host << ";\n"
         << "    ssl_certificate " << certs.leaf_cert_file() << ";\n"
         << "    ssl_certificate_key " << certs.leaf_key_file() << ";\n"
         << "    root " << d << "/www;\n"
         << "    location = /api/moved { return 302 https://" << host << "/api/data.bin; }\n"
         << "    location /api/ { }\n"
         << "  }\n}\n";
    write_file(dir_ / "nginx.conf", conf.str());

    const std::string conf_path = d + "/nginx.conf";
    const std::string err_path = d + "/error.log";
    std::vector<std::string> args = {kNginx, "-p", d, "-c", conf_path, "-e", err_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    // If the spawn fails, pid_ stays -1 and the constructor's loop tries again.
    if (posix_spawn(&pid, kNginx, nullptr, nullptr, argv.data(), environ) != 0) return;
    // Polls up to 250 times, 20 ms apart, about five seconds in all.
    for (int i = 0; i < 250; ++i) {
      int status;
      // WNOHANG reaps a child that has already exited without blocking on one that is still
      // running.
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // exited: port taken or bad config
      if (accepts_connections(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  fs::path dir_;
  std::string data_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A body that is not valid base64 becomes a marker string, so the comparison fails instead of
// throwing.
std::string body_of(const Json& j) {
  auto bytes = support::base64_decode(j["bodyBase64"].get<std::string>());
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
}

TEST(Nginx, ServesTheTransportOverHttp2) {
  ASSERT_TRUE(fs::exists(kNginx)) << "nginx-light is installed by scripts/setup";
  Nginx nginx;
  // Points the transport's seam at nginx's port and the test CA file, so service URLs reach this
  // server.
  test::set_seam(nginx.port(), LoopbackService::certs().ca_file());

  // A buffered download.
  Req get;
  get.url = service_url("/api/data.bin");
  auto result = parse(sink_for(fetch(get))->wait_result().value_or("{}"));
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["url"], get.url);
  // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing the 1 MiB body.
  EXPECT_TRUE(body_of(result) == nginx.data()) << "body differs";

  // The same as a stream.
  get.timeoutMs = 90000;
  auto sink = sink_for(fetch_stream(get));
  ASSERT_TRUE(sink->wait_done());
  // The first stream event is the head JSON with the status. The last is the done event with no
  // bytes, meaning the stream ended without an error.
  EXPECT_EQ(parse(sink->events().front().bytes.value_or("{}"))["status"], 200);
  EXPECT_FALSE(sink->events().back().bytes);
  EXPECT_TRUE(sink->body() == nginx.data());

  // A redirect is answered, not followed.
  Req moved;
  moved.url = service_url("/api/moved");
  // The 302 becomes SYSTEM_HTTP_REDIRECT. The log check below shows the target was never
  // requested.
  EXPECT_EQ(error_of(sink_for(fetch(moved))->wait_result()), "SYSTEM_HTTP_REDIRECT");

  // A missing file is an ordinary answer.
  Req missing;
  missing.url = service_url("/api/missing.txt");
  EXPECT_EQ(parse(sink_for(fetch(missing))->wait_result().value_or("{}"))["status"], 404);

  // Image checks on a real server's Content-Type.
  Req pic;
  pic.url = service_url("/api/pic.png");
  pic.headers = {{"Accept", "image/png"}};
  EXPECT_EQ(parse(sink_for(fetch(pic))->wait_result().value_or("{}"))["status"], 200);
  // Same Accept: image/png, but data.bin is served as application/octet-stream, so the transport
  // refuses the reply.
  Req not_pic = pic;
  not_pic.url = get.url;
  EXPECT_EQ(error_of(sink_for(fetch(not_pic))->wait_result()), "SYSTEM_HTTP_INVALID_RESPONSE");

  // Cleared before the log checks so no later transfer uses this server.
  test::clear_seam();
  // The access log line follows the answer: wait for the six, then leave
  // room for a wrong seventh.
  const auto logged_by = std::chrono::steady_clock::now() + kStateWait;
  while (nginx.log().size() < 6 && std::chrono::steady_clock::now() < logged_by)
    std::this_thread::sleep_for(5ms);
  // Leaves 50 ms for a seventh line, such as a followed redirect, to appear and fail the count.
  std::this_thread::sleep_for(50ms);
  auto log = nginx.log();
  ASSERT_EQ(log.size(), 6u) << "one request per transfer; the redirect target never fetched";
  EXPECT_EQ(log[2], "GET /api/moved HTTP/2.0 302 HTTP/2.0");
  for (const auto& line : log) EXPECT_TRUE(line.ends_with("HTTP/2.0")) << line;
}

}  // namespace
}  // namespace veltaro::apple_http::testing
