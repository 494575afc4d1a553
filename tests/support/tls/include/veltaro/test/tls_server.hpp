#pragma once
// A test CA with certificates made at run time, and a real TLS server on
// 127.0.0.1 whose handler decides, per request, every byte, delay and
// framing of the answer. The server records every request it received.
//
//   veltaro::test::TestCertificates certs("api.veltaro.example");
//   veltaro::test::TlsServer server(certs.leaf_cert_file(), certs.leaf_key_file(),
//       [](const veltaro::test::ReceivedRequest& req, veltaro::test::TlsConnection& c) {
//         c.send(veltaro::test::http_response(200, {{"Content-Type", "text/plain"}}, "hi"));
//       });
//   // connect a client to 127.0.0.1:server.port(), trusting certs.ca_file()
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltaro::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Made in a private temporary directory, removed with the object. Throws
// std::runtime_error when OpenSSL fails.
class TestCertificates {
 public:
  explicit TestCertificates(std::string_view host);
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  const std::string& dir() const { return dir_; }
  // The test CA a client trusts (PEM).
  const std::string& ca_file() const { return ca_file_; }
  // A leaf certificate for the host, signed by the test CA, and its key.
  const std::string& leaf_cert_file() const { return leaf_cert_; }
  const std::string& leaf_key_file() const { return leaf_key_; }
  // A leaf for the same host signed by a CA nobody trusts, and its key.
  const std::string& untrusted_cert_file() const { return untrusted_cert_; }
  const std::string& untrusted_key_file() const { return untrusted_key_; }
  // Leaves of the test CA that a careful client still refuses, or accepts:
  // an RSA key (for static-RSA and ECDHE-RSA servers), basic constraints
  // that say CA:TRUE, the host in the subject's common name alone (no
  // subject alternative name).
  const std::string& rsa_leaf_cert_file() const { return rsa_leaf_cert_; }
  const std::string& rsa_leaf_key_file() const { return rsa_leaf_key_; }
  const std::string& ca_leaf_cert_file() const { return ca_leaf_cert_; }
  const std::string& ca_leaf_key_file() const { return ca_leaf_key_; }
  const std::string& common_name_leaf_cert_file() const { return common_name_leaf_cert_; }
  const std::string& common_name_leaf_key_file() const { return common_name_leaf_key_; }

 private:
  std::string dir_, ca_file_, leaf_cert_, leaf_key_, untrusted_cert_, untrusted_key_;
  std::string rsa_leaf_cert_, rsa_leaf_key_, ca_leaf_cert_, ca_leaf_key_, common_name_leaf_cert_,
      common_name_leaf_key_;
};

struct ReceivedRequest {
  std::string method;
  std::string target;    // as on the request line, e.g. "/api/x?a=1"
  std::string version;   // "HTTP/1.1"
  HttpHeaders headers;   // in the order received
  std::string body;      // by Content-Length
  std::string raw_head;  // request line and headers as received, CRLFs included

  // The first header of that name (without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

// One accepted connection as the handler sees it. Sends block until the
// bytes are written; they answer false once the peer is gone.
class TlsConnection {
 public:
  virtual ~TlsConnection() = default;
  // Bytes as they stand: the handler frames the answer itself.
  virtual bool send(std::string_view bytes) = 0;
  // One chunk of a chunked body; the empty chunk ends the body.
  bool send_chunk(std::string_view data);
  // Waits, but returns early when the server stops.
  virtual void pause(std::chrono::milliseconds duration) = 0;
  // Sends nothing more until the peer closes or the server stops.
  virtual void stall() = 0;
  // Closes the connection once the handler returns, instead of waiting for
  // the next request on it.
  virtual void close_after() = 0;
};

using TlsHandler = std::function<void(const ReceivedRequest&, TlsConnection&)>;

// A whole answer with Content-Length.
std::string http_response(int status, const HttpHeaders& headers, std::string_view body);
// A status line and headers only; the body and its framing are the caller's.
std::string http_head(int status, const HttpHeaders& headers);

// How the server negotiates; the defaults take whatever a client offers
// from TLS 1.2 up.
struct TlsServerOptions {
  bool tls12_only = false;
  // OpenSSL's cipher list for TLS 1.2 (empty: its default).
  std::string tls12_ciphers;
};

class TlsServer {
 public:
  // Listens on 127.0.0.1 at an ephemeral port, HTTP/1.1 over TLS 1.2+.
  TlsServer(const std::string& cert_file, const std::string& key_file, TlsHandler handler,
            const TlsServerOptions& options = {});
  ~TlsServer();  // stops: stalled and paused handlers return, connections close
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  void set_handler(TlsHandler handler);
  // Every complete request received so far, oldest first.
  std::vector<ReceivedRequest> requests() const;
  // TLS connections accepted (handshake done) so far.
  std::size_t connections() const;
  // Connections whose handshake failed (e.g. the client refused the
  // certificate).
  std::size_t failed_handshakes() const;
  // Waits until `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltaro::test
