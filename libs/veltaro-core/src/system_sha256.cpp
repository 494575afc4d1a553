#include "veltaro/core/system_sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "veltaro/support/text.hpp"

namespace veltaro::core {
namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A failing digest call is a broken invariant of the crypto library: the
// exception ends the calling task (or stops the program on the main thread).
[[noreturn]] void fail(const char* what) { throw std::logic_error(what); }

}  // namespace

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    fail("OpenSSL SHA-256 init failed");
  }
  if (!bytes.empty() && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) {
    fail("OpenSSL SHA-256 update failed");
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    fail("OpenSSL SHA-256 final failed");
  }
  return out;
}

std::string digest_hex(const Sha256Digest& digest) {
  return support::hex_lower(digest.data(), digest.size());
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return digest_hex(sha256_digest(bytes));
}

}  // namespace veltaro::core
