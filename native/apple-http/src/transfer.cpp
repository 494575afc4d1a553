/*
 * Runs one HTTP request from start to its single end. start builds a Session whose time-out is the
 * smaller of the remaining deadline and the request's own interval, then hands it to the CurlLoop
 * transfer thread. That thread calls handleResponse with the parsed head and handleData with each
 * body chunk, which apply the redirect, image, framing and byte-budget rules. finishTransfer ends
 * the transfer once under lock_, retires the session and the registry reservation, then delivers
 * either a buffered JSON result through callback_ or a final done event. Stream events are queued
 * under lock_ and delivered outside it, in order, by whichever thread claimed draining.
 */
#include "transfer.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "clock.hpp"
#include "constants.hpp"
#include "curl_loop.hpp"
#include "registry.hpp"
#include "session.hpp"
#include "veltaro/apple_http/result_buffer.hpp"
#include "veltaro/support/base64.hpp"
#include "veltaro/support/json.hpp"
#include "veltaro/support/text.hpp"

namespace veltaro::apple_http {
namespace {

using support::Json;

// Starts at 1, so no transfer ever has serial 0; each construction takes the next value
// atomically.
std::atomic<std::uint64_t> next_serial{1};

// The result a completion callback on this thread is being given, until the
// callback takes it over or returns.
thread_local std::string* current_result = nullptr;

bool is_success(int status) { return status >= 200 && status <= 299; }

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A linear scan that folds only the header name to lower case and returns the first match, so
// `lower` must already be lower case.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view lower) {
  for (const auto& [n, v] : headers)
    if (support::ascii_lower(n) == lower) return std::string_view(v);
  return std::nullopt;
}

// Only the image types the page may receive, with a length (when given) no
// greater than the limit.
bool image_head_acceptable(const HeaderList& headers, std::int64_t limit) {
  // A head with no Content-Type is refused outright.
  auto type = find_header(headers, kContentType);
  if (!type) return false;
  // The essence is the text before the first ';' (the whole value when there is none), trimmed and
  // lower-cased; e.g. "Image/PNG ; q=1" becomes "image/png".
  std::string_view essence = type->substr(0, type->find(';'));
  essence = support::trim(essence, " \t\r\n");
  auto lower = support::ascii_lower(essence);
  if (std::find(IMAGE_TYPES.begin(), IMAGE_TYPES.end(), lower) == IMAGE_TYPES.end()) return false;

  if (auto length = find_header(headers, kContentLength)) {
    // An empty or non-digit length is refused rather than ignored; the test before each multiply
    // refuses any value beyond the uint64 range instead of letting it wrap.
    if (length->empty()) return false;
    std::uint64_t value = 0;
    for (char c : *length) {
      if (c < '0' || c > '9') return false;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
    // With a limit of 1048576, a length of "1048576" passes and "1048577" is refused.
    if (value > static_cast<std::uint64_t>(limit)) return false;
  }
  return true;
}

// Building the object can throw, for instance on allocation; the fixed fallback text is returned
// instead, so an end always has a result to deliver.
std::string error_json(std::string_view code) {
  try {
    Json o = Json::object();
    o[std::string(key::kError)] = code;
    return o.dump();
  } catch (...) {
    return std::string(RESULT_FALLBACK);
  }
}

std::vector<std::uint8_t> to_bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

// url_ is copied before the request is moved into request_, and the serial is taken here, once per
// object.
HTTPTransfer::HTTPTransfer(Mode mode, std::uint64_t id, URLRequest request, std::uint64_t deadline)
    : mode_(mode),
      id_(id),
      serial_(next_serial.fetch_add(1)),
      url_(request.url),
      deadline_(deadline),
      request_(std::move(request)),
      streamByteLimit_(STREAM_BUDGET_SUCCESS) {}

std::shared_ptr<HTTPTransfer> HTTPTransfer::make_buffered(std::uint64_t id, URLRequest request,
                                                          veltaro_apple_http_completion callback,
                                                          std::uint64_t deadline,
                                                          std::optional<std::int64_t> image_limit) {
  // The image limit, when present, makes handleResponse check the head's type and length and makes
  // handleData cap a successful body.
  std::shared_ptr<HTTPTransfer> t(
      new HTTPTransfer(Mode::Buffered, id, std::move(request), deadline));
  t->callback_ = callback;
  t->imageLimit_ = image_limit;
  return t;
}

std::shared_ptr<HTTPTransfer> HTTPTransfer::make_stream(std::uint64_t id, URLRequest request,
                                                        veltaro_apple_http_event stream_callback,
                                                        std::uint64_t deadline) {
  std::shared_ptr<HTTPTransfer> t(new HTTPTransfer(Mode::Stream, id, std::move(request), deadline));
  t->streamCallback_ = stream_callback;
  return t;
}

bool HTTPTransfer::is_complete() {
  std::lock_guard g(lock_);
  return complete_;
}

// Any exception from start becomes a network failure, so the transfer still ends exactly once.
void HTTPTransfer::startTransfer() {
  try {
    start();
  } catch (...) {
    finishTransfer(code::kNetwork);  // out of memory while building the session
  }
}

void HTTPTransfer::start() {
  // A deadline already passed, or a request already taken by an earlier start, ends as a time-out
  // before anything is built.
  const std::uint64_t now = uptime_ns();
  if (now >= deadline_ || !request_) {
    finishTransfer(code::kTimeout);
    return;
  }
  // With 3 s left before the deadline and a 5 s request interval, the session times out at now + 3
  // s.
  const std::uint64_t interval = std::min(deadline_ - now, request_->timeout_interval_ns);
  auto session = Session::make(shared_from_this(), std::move(*request_), now + interval);
  // The moved-from optional is reset so that any later start finds no request.
  request_.reset();
  if (!session) {
    finishTransfer(code::kNetwork);
    return;
  }
  {
    // session_live_ is set under lock_, so a concurrent finishTransfer either completed first (and
    // the unstarted session is dropped) or sees the session as live and retires it.
    std::unique_lock g(lock_);
    if (complete_) return;  // a cancel came first; the session is freed unstarted
    // Building the session can take long enough for the deadline to pass; such a session is freed
    // here and the transfer ends as a time-out.
    if (uptime_ns() < deadline_) {
      session_live_ = true;
      g.unlock();
      // lock_ is released before the session is handed over.
      CurlLoop::shared().add(std::move(session));
      return;
    }
  }
  session.reset();
  finishTransfer(code::kTimeout);
}

// The lock argument shows the caller holds lock_. Only the first event queued while nobody drains
// returns true; that caller must call drainEvents after unlocking.
bool HTTPTransfer::queue_event(const std::unique_lock<std::mutex>&, StreamEvent event) {
  eventQueue_.push_back(std::move(event));
  if (draining_) return false;
  draining_ = true;
  return true;
}

// Each event is popped under lock_ and delivered with lock_ released, so the callback may call
// back into this transfer. draining_ is cleared only when the queue is seen empty under the lock,
// so an event queued meanwhile is always delivered.
void HTTPTransfer::drainEvents() {
  for (;;) {
    StreamEvent event;
    {
      std::lock_guard g(lock_);
      if (eventQueue_.empty()) {
        draining_ = false;
        return;
      }
      event = std::move(eventQueue_.front());
      eventQueue_.pop_front();
    }
    // A clean done has no bytes and is passed as a null pointer with length 0.
    const std::uint8_t* bytes = event.bytes ? event.bytes->data() : nullptr;
    const intptr_t length = event.bytes ? static_cast<intptr_t>(event.bytes->size()) : 0;
    streamCallback_(id_, event.kind, bytes, length);
  }
}

std::string HTTPTransfer::success_json(const Response& response,
                                       const std::vector<std::uint8_t>* body) const {
  Json o = Json::object();
  o[std::string(key::kStatus)] = response.status;
  o[std::string(key::kStatusText)] = "";
  o[std::string(key::kUrl)] = url_;
  Json headers = Json::array();
  for (const auto& [n, v] : response.headers) headers.push_back(Json::array({n, v}));
  o[std::string(key::kHeaders)] = std::move(headers);
  // Header bytes that are not UTF-8 are written as U+FFFD.
  std::string out = o.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A stream head has no body and returns the plain JSON.
  if (!body) return out;
  // The body is appended as the last member without passing its Base64
  // (up to 28 MB, nothing in it to escape) through the JSON writer, and
  // encoded straight into the one buffer that carries it on.
  const std::string member = ",\"" + std::string(key::kBodyBase64) + "\":\"";
  // Four characters per three bytes, padded; e.g. a 5-byte body takes 8 characters.
  const std::size_t encoded = support::base64_encoded_size(body->size());
  // `{"status":200,...}` loses its brace and becomes `{"status":200,...,"bodyBase64":"aGVsbG8="}`
  // for the body "hello".
  out.pop_back();  // the closing brace
  out.reserve(out.size() + member.size() + encoded + 2);
  out += member;
  const std::size_t at = out.size();
  // The buffer is sized to exactly the encoded length, and the encoder writes into it in place.
  out.resize(at + encoded);
  support::base64_encode_to(*body, out.data() + at);
  out += "\"}";
  return out;
}

void HTTPTransfer::finishTransfer(std::optional<std::string_view> code) {
  // Keeps this object alive while removeReservation drops the registry's reference.
  auto self = shared_from_this();  // the registry may hold the last other reference
  bool had_session;
  if (mode_ == Mode::Stream) {
    bool claimed;
    {
      std::unique_lock g(lock_);
      // Any later end returns here, so only the first code is ever reported.
      if (complete_) return;
      complete_ = true;
      // Clearing the flag with the read means only this end retires the session.
      had_session = std::exchange(session_live_, false);
      data_.clear();
      std::optional<std::vector<std::uint8_t>> payload;
      // An error code gives a done event with error JSON, and a clean end with no head gives the
      // fallback text. A clean end after the head gives a done event with no bytes.
      if (code) {
        payload = to_bytes(error_json(*code));
      } else if (!headSent_) {
        payload = to_bytes(RESULT_FALLBACK);  // ended without a head
      }
      claimed = queue_event(g, StreamEvent{kEventDone, std::move(payload)});
    }
    // Retiring and releasing the reservation happen outside lock_.
    if (had_session) CurlLoop::shared().retire(serial_);
    HTTPRegistry::shared().removeReservation(id_, this);
    // When another thread is already draining, that thread delivers this done event after any
    // chunks queued before it.
    if (claimed) drainEvents();
    return;
  }

  std::optional<Response> response;
  std::vector<std::uint8_t> body;
  {
    std::lock_guard g(lock_);
    if (complete_) return;
    complete_ = true;
    had_session = std::exchange(session_live_, false);
    // The head and body are moved out under the lock, so the JSON is built and the callback runs
    // without lock_ held.
    response = std::move(response_);
    body = std::move(data_);
    data_.clear();
  }
  if (had_session) CurlLoop::shared().retire(serial_);
  HTTPRegistry::shared().removeReservation(id_, this);

  std::string result;
  try {
    if (code) {
      result = error_json(*code);
    } else if (response) {
      result = success_json(*response, &body);
    } else {
      // A clean libcurl end that never produced a head is reported as a network failure.
      result = error_json(code::kNetwork);
    }
  } catch (...) {
    result = std::string(RESULT_FALLBACK);
  }
  // The body is freed before the callback runs, so its bytes are not held alongside the Base64
  // copy in result.
  body = {};
  // A callback that ends another transfer on this thread gets that
  // transfer's result meanwhile; this one is current again afterwards.
  std::string* outer = std::exchange(current_result, &result);
  // result lives on this stack frame; during the call the callback may take it with
  // take_completion_result.
  callback_(id_, reinterpret_cast<const std::uint8_t*>(result.data()),
            static_cast<intptr_t>(result.size()));
  // Restores the result of any outer finishTransfer on this thread, so nested ends each see their
  // own result.
  current_result = outer;
}

// Hands the string over only to a callback on the thread currently delivering it, and only for the
// exact pointer and length it was given. After one take, current_result is null, so a second take,
// or one for another pair, returns nothing.
std::optional<std::string> take_completion_result(const std::uint8_t* bytes, std::intptr_t length) {
  std::string* result = current_result;
  if (result == nullptr || bytes == nullptr ||
      reinterpret_cast<const std::uint8_t*>(result->data()) != bytes ||
      static_cast<std::intptr_t>(result->size()) != length)
    return std::nullopt;
  current_result = nullptr;
  return std::move(*result);
}

bool HTTPTransfer::handleResponse(int status, const HeaderList& headers, bool length_sound) {
  // Redirects are checked first, so a redirect ends as such even when its length could not frame a
  // body.
  if (is_redirect(status)) {
    finishTransfer(code::kRedirect);
    return false;
  }
  // The image rule applies only to 2xx heads of transfers that have an image limit, so an error
  // page of any type still goes through.
  if (is_success(status) && imageLimit_ && !image_head_acceptable(headers, *imageLimit_)) {
    finishTransfer(code::kInvalidResponse);
    return false;
  }
  if (!length_sound) {
    finishTransfer(code::kNetwork);
    return false;
  }
  if (mode_ == Mode::Buffered) {
    std::optional<std::size_t> announced;
    // A length that does not parse, or that exceeds kBufferedBodyLimit, leaves nothing announced;
    // handleData still enforces the limit chunk by chunk.
    if (auto length = find_header(headers, kContentLength)) {
      auto value = support::parse_decimal_u64(*length);
      if (value && *value <= static_cast<std::uint64_t>(kBufferedBodyLimit)) announced = *value;
    }
    std::lock_guard g(lock_);
    response_ = Response{status, headers};
    announced_length_ = announced;
    // Returns false when a cancel completed the transfer meanwhile.
    return !complete_;
  }

  std::vector<std::uint8_t> head;
  try {
    // The head JSON is built before taking lock_, because building it can throw.
    head = to_bytes(success_json(Response{status, headers}, nullptr));
  } catch (...) {
    finishTransfer(code::kNetwork);
    return false;
  }
  bool claimed = false;
  {
    std::unique_lock g(lock_);
    response_ = Response{status, headers};
    // The byte budget for the chunks that follow depends on whether the status is a success.
    streamByteLimit_ = is_success(status) ? STREAM_BUDGET_SUCCESS : STREAM_BUDGET_OTHER;
    if (!complete_) {
      headSent_ = true;
      claimed = queue_event(g, StreamEvent{kEventHead, std::move(head)});
    }
  }
  if (claimed) drainEvents();
  // Completion is read again after draining, since a callback may have ended the transfer.
  return !is_complete();
}

bool HTTPTransfer::handleData(std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::int64_t>(bytes.size());
  std::unique_lock g(lock_);
  if (complete_) return false;
  if (mode_ == Mode::Stream) {
    // Comparing against the remaining budget avoids overflowing a sum; e.g. with a limit of 100,
    // 90 already streamed and a chunk of 11, the remaining 10 is less than 11 and the transfer
    // ends.
    if (streamByteLimit_ - streamedBytes_ < n) {
      g.unlock();
      finishTransfer(code::kInvalidResponse);
      return false;
    }
    streamedBytes_ += n;
    bool claimed = false;
    // An empty chunk passes the budget check but queues no event.
    if (n > 0)
      claimed = queue_event(
          g, StreamEvent{kEventChunk, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    g.unlock();
    if (claimed) drainEvents();
    return true;
  }

  const auto held = static_cast<std::int64_t>(data_.size());
  // With an image limit of 1000, 900 bytes held and a chunk of 200, only 100 remain, so the
  // transfer ends as image too large.
  if (response_ && is_success(response_->status) && imageLimit_ && *imageLimit_ - held < n) {
    g.unlock();
    finishTransfer(code::kImageTooLarge);
    return false;
  }
  if (kBufferedBodyLimit - held < n) {
    g.unlock();
    finishTransfer(code::kInvalidResponse);
    return false;
  }
  // Room for the whole announced body at once, so it is not copied while
  // it grows.
  if (data_.empty() && announced_length_) data_.reserve(*announced_length_);
  data_.insert(data_.end(), bytes.begin(), bytes.end());
  return true;
}

// Only CURLE_OK ends cleanly, and a libcurl time-out becomes a time-out. Every other code becomes
// a network failure.
void HTTPTransfer::handle_completion(CURLcode result) {
  switch (result) {
    case CURLE_OK:
      finishTransfer(std::nullopt);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      finishTransfer(code::kTimeout);
      break;
    default:
      finishTransfer(code::kNetwork);
      break;
  }
}

}  // namespace veltaro::apple_http
