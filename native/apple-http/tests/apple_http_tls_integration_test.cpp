// TLS as a careful client sees it, against real TLS servers on loopback
// with certificates of the trusted test CA: what is refused never receives
// a byte of the request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport_test_support.hpp"

namespace veltaro::apple_http::testing {
namespace {

using ::veltaro::test::http_response;
using ::veltaro::test::ReceivedRequest;
using ::veltaro::test::TlsConnection;
using ::veltaro::test::TlsServerOptions;

void answer_ok(const ReceivedRequest&, TlsConnection& c) { c.send(http_response(200, {}, "ok")); }

// A request carrying credentials, as the page's calls do.
Req with_authorization() {
  Req r;
  r.headers = {{"Authorization", "Bearer secret-token"}};
  return r;
}

void expect_refused_before_any_request(LoopbackService& service, const char* what) {
  EXPECT_EQ(error_of(sink_for(fetch(with_authorization()))->wait_result()), "SYSTEM_HTTP_NETWORK")
      << what;
  auto s = sink_for(fetch_stream(with_authorization()));
  ASSERT_TRUE(s->wait_done()) << what;
  EXPECT_EQ(s->events().size(), 1u) << what;
  EXPECT_TRUE(service.server().requests().empty()) << what;
  EXPECT_GE(service.server().failed_handshakes(), 1u) << what;
}

TEST(Tls, LeafThatSaysItIsACaIsRefused) {
  auto& certs = LoopbackService::certs();
  LoopbackService service(answer_ok, certs.ca_leaf_cert_file(), certs.ca_leaf_key_file());
  expect_refused_before_any_request(service, "CA:TRUE leaf");
}

TEST(Tls, HostOnlyInTheCommonNameIsRefused) {
  auto& certs = LoopbackService::certs();
  LoopbackService service(answer_ok, certs.common_name_leaf_cert_file(),
                          certs.common_name_leaf_key_file());
  expect_refused_before_any_request(service, "no subject alternative name");
}

// TLS 1.2 servers that can speak only the named suites: forward-secret AEAD
// ones are accepted, static RSA, CBC and finite-field DHE are not.
TEST(Tls, Tls12SuitesAreForwardSecretAeadOnly) {
  auto& certs = LoopbackService::certs();
  struct Case {
    const char* suites;
    bool rsa;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", false, true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", true, true},
      {"AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA",
       true, false},
      {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256", true, false},
      {"DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", true, false},
  };
  for (const auto& c : cases) {
    LoopbackService service(answer_ok, c.rsa ? certs.rsa_leaf_cert_file() : certs.leaf_cert_file(),
                            c.rsa ? certs.rsa_leaf_key_file() : certs.leaf_key_file(),
                            TlsServerOptions{.tls12_only = true, .tls12_ciphers = c.suites});
    if (!c.accepted) {
      expect_refused_before_any_request(service, c.suites);
      continue;
    }
    auto j = parse(sink_for(fetch(with_authorization()))->wait_result().value_or("{}"));
    EXPECT_EQ(j["status"], 200) << c.suites;
    EXPECT_EQ(service.server().requests().size(), 1u) << c.suites;
  }
}

TEST(Tls, Tls13WithAnRsaLeafIsAccepted) {
  auto& certs = LoopbackService::certs();
  LoopbackService service(answer_ok, certs.rsa_leaf_cert_file(), certs.rsa_leaf_key_file());
  auto j = parse(sink_for(fetch(with_authorization()))->wait_result().value_or("{}"));
  EXPECT_EQ(j["status"], 200);
}

}  // namespace
}  // namespace veltaro::apple_http::testing
