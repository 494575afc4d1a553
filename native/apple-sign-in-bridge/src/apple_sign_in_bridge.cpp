/*
 * Guards the platform sign-in commands and answers them without any sign-in service behind them.
 * As the tests show, the request argument is read first, then the caller rule is applied, then the
 * body runs. The caller rule needs three things: the managed bundle identity must be an admitted
 * edition, the window label must be "main", and the window must show the app's own page. Every
 * caller failure gives the same text, kErrInvalidWindow. The capabilities body answers a fixed
 * record. The authorize body checks the exact shapes of nonce and state, then refuses even a valid
 * request as not configured.
 */
#include "veltaro/sign_in/apple_sign_in_bridge.hpp"

#include <algorithm>
#include <memory>

#include "veltaro/shell/app.hpp"
#include "veltaro/shell/args.hpp"
#include "veltaro/shell/command.hpp"
#include "veltaro/support/text.hpp"
#include "veltaro/support/try.hpp"

namespace veltaro::sign_in {

using shell::Invoke;
using shell::Json;

namespace {

// Key of the managed BundleIdentity. kIdentity and from_sign_in_caller both use it, so the two
// must name the same state.
constexpr std::string_view kIdentityField = "identity";
// Appears in the type error when "request" is not an object, e.g. "invalid type: string, expected
// struct AuthorizeRequest".
constexpr std::string_view kRequestTypeName = "struct AuthorizeRequest";

// Plain ASCII ranges. Unlike std::isalpha, these never depend on the locale, so no byte outside
// a-z and A-Z counts as a letter.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// For "state" this gives "missing field `state`".
std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

// Passed to shell::command with each body; each body's first parameter is the identity.
constexpr auto kIdentity = shell::state<BundleIdentity>(kIdentityField);

// The request argument, read in place and checked field by field.
struct AuthorizeRead {
  using value_type = AuthorizeRequest;
  // A missing "request" key returns find_arg's own error through VELTARO_TRY. A reader error is
  // prefixed by invalid_args_text, giving "invalid args `request` for command
  // `native_apple_sign_in_authorize`: missing field `state`".
  [[nodiscard]] std::expected<AuthorizeRequest, std::string> read(Invoke& inv) const {
    VELTARO_TRY(raw, shell::find_arg(inv, kArgRequest));
    auto request = read_authorize_request(**raw);
    if (!request)
      return std::unexpected(shell::invalid_args_text(inv.command, kArgRequest, request.error()));
    return std::move(*request);
  }
};

}  // namespace

// Keys are handled in the object's iteration order, so the first unknown key or non-string value
// met is the one reported. The missing-field checks run only after the whole loop.
std::expected<AuthorizeRequest, std::string> read_authorize_request(const Json& value) {
  if (!value.is_object())
    return std::unexpected(shell::invalid_type_description(value, kRequestTypeName));
  const Json* nonce = nullptr;
  const Json* state = nullptr;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Only "nonce" and "state" have a slot; any other key ends the read, even when both known
    // fields are present and valid.
    const Json** slot = it.key() == kFieldNonce   ? &nonce
                        : it.key() == kFieldState ? &state
                                                  : nullptr;
    if (slot == nullptr) {
      return std::unexpected("unknown field `" + it.key() + "`, expected `" +
                             std::string(kFieldNonce) + "` or `" + std::string(kFieldState) + "`");
    }
    if (!it.value().is_string())
      return std::unexpected(shell::invalid_type_description(it.value(), "a string"));
    *slot = &it.value();
  }
  // Nonce is checked first, so an object with neither field reports the missing nonce.
  if (nonce == nullptr) return std::unexpected(missing_field(kFieldNonce));
  if (state == nullptr) return std::unexpected(missing_field(kFieldState));
  // Only the types are checked here; the nonce and state contents are judged later, in
  // authorize_body.
  return AuthorizeRequest{nonce->get<std::string>(), state->get<std::string>()};
}

bool is_sign_in_edition(std::string_view bundle_id) {
  return std::ranges::find(kSignInEditions, bundle_id) != kSignInEditions.end();
}

bool is_app_page_url(std::string_view url) {
  // An address is printable ASCII without blanks; anything else is not one.
  if (url.empty() || std::ranges::any_of(url, [](char c) { return c <= 0x20 || c >= 0x7f; }))
    return false;
  auto colon = url.find(':');
  // Rejects an empty scheme (colon first) and a scheme that does not start with a letter.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!std::ranges::all_of(scheme, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      }))
    return false;
  // Schemes compare without case, as an address parser lower-cases them.
  if (support::ascii_lower(scheme) != shell::kAppScheme) return false;
  std::string_view rest = url.substr(colon + 1);
  // Without "//" there is no authority, so "app:localhost/index.html" fails.
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // When none of '/', '?', '#' occurs, find_first_of returns npos and substr takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Exactly the host: no user name, no password, no port (not even an empty
  // one), so nothing but "localhost" passes.
  return authority == kSignInPageHost;
}

bool is_valid_nonce(std::string_view nonce) {
  // 64 'a' passes. 64 'A' fails on case, and 63 'a' plus "g" fails on the digit.
  return nonce.size() == kNonceLength && support::is_lower_hex(nonce);
}

bool is_valid_state(std::string_view state) {
  // Both bounds are inclusive: 32 and 128 characters pass, while 31 and 129 fail.
  return state.size() >= kStateMinLength && state.size() <= kStateMaxLength &&
         std::ranges::all_of(
             state, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; });
}

std::expected<std::string, std::string_view> check_sign_in_caller_with(
    std::string_view bundle_id, std::string_view window_label,
    const std::expected<std::string, std::string>& url) {
  // A window that reported no address (e.g. closed) is refused before the edition is looked at.
  // All four checks share one error.
  if (!url) return std::unexpected(kErrInvalidWindow);
  if (!is_sign_in_edition(bundle_id)) return std::unexpected(kErrInvalidWindow);
  if (window_label != kSignInWindowLabel) return std::unexpected(kErrInvalidWindow);
  if (!is_app_page_url(*url)) return std::unexpected(kErrInvalidWindow);
  // On success the answer is a copy of the admitted bundle identifier.
  return std::string(bundle_id);
}

std::expected<std::string, std::string_view> check_sign_in_caller(const shell::Window& window,
                                                                  std::string_view bundle_id) {
  // Takes the label and the reported address straight from the window; see the header for how the
  // address query behaves.
  return check_sign_in_caller_with(bundle_id, window.label(), window.current_url());
}

Json capabilities_record(std::string_view bundle_id) {
  Json out = Json::object();
  // Fixed record; only bundleId varies with the caller.
  out[std::string(kKeySupported)] = true;
  out[std::string(kKeyAvailable)] = false;
  out[std::string(kKeyReason)] = std::string(kReasonNotConfigured);
  out[std::string(kKeyBundleId)] = std::string(bundle_id);
  return out;
}

namespace {

// The family's answers: a JSON value, or one of its texts.
using Answer = std::expected<Json, std::string_view>;

// The caller rule: the edition is the managed identity's, which the call's
// reads have found by the time the rule is held.
std::expected<void, std::string_view> from_sign_in_caller(const Invoke& inv,
                                                          const shell::Window& window) {
  auto identity = shell::read_state<BundleIdentity>(inv, kIdentityField);
  // No managed identity counts as an invalid window, not as an internal error.
  if (!identity) return std::unexpected(kErrInvalidWindow);
  // Returns check_sign_in_caller's error early; its bundle-id value is not needed here.
  VELTARO_TRY_STEP(check_sign_in_caller(window, (*identity)->bundle_id));
  return {};
}

rt::Task<Answer> capabilities_body(std::shared_ptr<BundleIdentity> identity) {
  // Cannot fail once the caller rule has passed.
  co_return capabilities_record(identity->bundle_id);
}

rt::Task<Answer> authorize_body(std::shared_ptr<BundleIdentity> /*identity*/,
                                AuthorizeRequest request) {
  // Any shape fault in either field gives the single kErrInvalidRequest text, whichever field is
  // wrong.
  if (!is_valid_nonce(request.nonce) || !is_valid_state(request.state))
    co_return std::unexpected(kErrInvalidRequest);
  // A valid request from a valid caller: there is no sign-in service here.
  co_return std::unexpected(kErrNotConfigured);
}

}  // namespace

rt::Task<void> native_apple_sign_in_capabilities(Invoke inv) {
  return shell::command(std::move(inv), shell::reject_text, from_sign_in_caller, capabilities_body,
                        kIdentity);
}

// The extra AuthorizeRead supplies the body's second parameter.
rt::Task<void> native_apple_sign_in_authorize(Invoke inv) {
  return shell::command(std::move(inv), shell::reject_text, from_sign_in_caller, authorize_body,
                        kIdentity, AuthorizeRead{});
}

}  // namespace veltaro::sign_in
