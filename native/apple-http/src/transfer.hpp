#pragma once
// One transfer: one request of the plugin, ending exactly once with one
// result (buffered mode) or one final stream event (stream mode).
#include <curl/curl.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "request_checks.hpp"
#include "veltaro_apple_http.h"

namespace veltaro::apple_http {

class Session;

class HTTPTransfer : public std::enable_shared_from_this<HTTPTransfer> {
 public:
  // Buffered mode: one completion with the whole response.
  static std::shared_ptr<HTTPTransfer> make_buffered(std::uint64_t id, URLRequest request,
                                                     veltaro_apple_http_completion callback,
                                                     std::uint64_t deadline,
                                                     std::optional<std::int64_t> image_limit);
  // Stream mode: a head event, chunk events and a done event.
  static std::shared_ptr<HTTPTransfer> make_stream(std::uint64_t id, URLRequest request,
                                                   veltaro_apple_http_event stream_callback,
                                                   std::uint64_t deadline);

  HTTPTransfer(const HTTPTransfer&) = delete;
  HTTPTransfer& operator=(const HTTPTransfer&) = delete;

  std::uint64_t id() const { return id_; }
  // A key no other transfer of the process ever has.
  std::uint64_t serial() const { return serial_; }

  // Starts the attached transfer: builds its session and hands it to the
  // transfer thread with its time-out. Called once, by the starting
  // function.
  void startTransfer();

  // Ends the transfer once; every later end is ignored. Delivers the result
  // or the final stream events on the calling thread.
  void finishTransfer(std::optional<std::string_view> code);

  bool is_complete();

  // Transfer thread. Each answers false when the transfer must stop.
  // `length_sound`: the head's Content-Length can frame the body; a head
  // whose length cannot ends as a network failure, once the redirect and
  // image rules have had their say.
  bool handleResponse(int status, const HeaderList& headers, bool length_sound);
  bool handleData(std::span<const std::uint8_t> bytes);
  void handle_completion(CURLcode result);

 private:
  enum class Mode { Buffered, Stream };

  struct StreamEvent {
    std::int32_t kind;
    std::optional<std::vector<std::uint8_t>> bytes;  // absent only for a clean done
  };

  struct Response {
    int status = 0;
    HeaderList headers;
  };

  HTTPTransfer(Mode mode, std::uint64_t id, URLRequest request, std::uint64_t deadline);
  void start();

  // Queues an event and claims draining if nobody drains; `held` holds
  // lock_.
  bool queue_event(const std::unique_lock<std::mutex>& held, StreamEvent event);
  void drainEvents();
  std::string success_json(const Response& response, const std::vector<std::uint8_t>* body) const;

  const Mode mode_;
  const std::uint64_t id_;
  const std::uint64_t serial_;
  const std::string url_;
  const std::uint64_t deadline_;
  veltaro_apple_http_completion callback_ = nullptr;
  veltaro_apple_http_event streamCallback_ = nullptr;
  std::optional<std::int64_t> imageLimit_;
  // Moved into the session by startTransfer; touched by no other thread.
  std::optional<URLRequest> request_;

  std::mutex lock_;  // guards every field below
  std::vector<std::uint8_t> data_;
  std::optional<Response> response_;
  std::optional<std::size_t> announced_length_;  // a sound Content-Length within the bound
  bool headSent_ = false;
  std::int64_t streamedBytes_ = 0;
  std::int64_t streamByteLimit_;
  std::deque<StreamEvent> eventQueue_;
  bool draining_ = false;
  bool session_live_ = false;  // the session (and its time-out) is on the transfer thread
  bool complete_ = false;
};

}  // namespace veltaro::apple_http
