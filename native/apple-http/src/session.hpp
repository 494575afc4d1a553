#pragma once
// The libcurl side of one transfer: its easy handle, configured once for
// this request alone (no cookies, no cache, no credentials, no proxy, no
// redirects, HTTPS only, verified peer), and the parsing of the response
// head. Once started it belongs to the transfer thread.
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "request_checks.hpp"

namespace veltaro::apple_http {

class HTTPTransfer;

class Session {
 public:
  // makeSessionConfiguration: nothing when libcurl cannot make the handle.
  // `timer_at` is the uptime at which the transfer times out.
  static std::unique_ptr<Session> make(std::shared_ptr<HTTPTransfer> transfer, URLRequest request,
                                       std::uint64_t timer_at);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  CURL* easy() const { return easy_; }
  HTTPTransfer& transfer() const { return *transfer_; }
  std::uint64_t timer_at() const { return timer_at_; }

  // The transfer thread's bookkeeping of this session's time-out.
  std::optional<std::multimap<std::uint64_t, std::uint64_t>::iterator> timer_entry;

 private:
  Session(std::shared_ptr<HTTPTransfer> transfer, URLRequest request, std::uint64_t timer_at);
  bool configure();
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  bool header_line(std::string_view line);
  // Ends the transfer as a response the transport refuses; false, for
  // libcurl to stop.
  bool refuse_head();

  std::shared_ptr<HTTPTransfer> transfer_;
  URLRequest request_;  // the parsed URL and the body stay alive for libcurl
  std::uint64_t timer_at_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string connect_to_;
  curl_slist* connect_to_list_ = nullptr;

  // The response head being read: one entry per field name, found by its
  // lower-case form, so a head costs one pass however many fields it has.
  int status_ = -1;
  HeaderList response_headers_;
  std::unordered_map<std::string, std::size_t> header_index_;
  std::optional<std::size_t> last_field_;  // the entry the latest field line went to
  // Every head of the transfer (interim ones included) counts against the
  // bounds: lines of fields and bytes of head.
  std::size_t head_fields_ = 0;
  std::size_t head_bytes_ = 0;
  bool head_done_ = false;
};

}  // namespace veltaro::apple_http
