/*
 * Runs one libcurl multi handle on one dedicated thread that owns every session handed to it.
 * Other threads call add or retire, which queue a Command under lock_ and wake the poll. Each pass
 * of the loop takes the queue, adds or drops sessions, drives curl_multi_perform and reports
 * finished transfers to their HTTPTransfer. It then fires its own per-transfer time-outs from an
 * ordered multimap and sleeps until the sooner of libcurl's timer, the next time-out or a new
 * command. A session stays in the loop's map after its transfer completes, until a retire for its
 * serial arrives.
 */
#include "curl_loop.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "clock.hpp"
#include "constants.hpp"
#include "session.hpp"
#include "transfer.hpp"

namespace veltaro::apple_http {

// call_once makes concurrent first callers wait until the single initialisation has finished; a
// failure aborts the process, so callers can rely on libcurl being ready afterwards.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl's TLS layer writes session secrets to this file when it is
    // set; this transport never does. The application removes it at the
    // start of main, before any thread exists; a host that did not is
    // still covered here.
    if (std::getenv("SSLKEYLOGFILE")) unsetenv("SSLKEYLOGFILE");
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("veltaro-http: libcurl could not be initialised\n", stderr);
      std::abort();
    }
  });
}

CurlLoop& CurlLoop::shared() {
  // Heap-allocated and never deleted, so the running thread is never destroyed while joinable,
  // which would call std::terminate; the function-local static gives thread-safe first
  // construction.
  static CurlLoop* loop = new CurlLoop;
  return *loop;
}

CurlLoop::CurlLoop() {
  ensure_curl_initialised();
  multi_ = curl_multi_init();
  if (!multi_) {
    std::fputs("veltaro-http: no libcurl multi handle\n", stderr);
    std::abort();
  }
  // Started last, once multi_ is valid, because run uses multi_ at once.
  thread_ = std::thread([this] { run(); });
}

void CurlLoop::add(std::unique_ptr<Session> session) { post(Command{std::move(session), 0}); }

void CurlLoop::retire(std::uint64_t serial) { post(Command{nullptr, serial}); }

void CurlLoop::post(Command command) {
  {
    std::lock_guard g(lock_);
    commands_.push_back(std::move(command));
  }
  // Called after the lock is released; it ends a curl_multi_poll in progress, or makes the next
  // one return at once, so a queued command does not wait for the poll time-out.
  curl_multi_wakeup(multi_);
}

void CurlLoop::run() {
  pthread_setname_np(pthread_self(), kTransferThreadName);
  std::unordered_map<std::uint64_t, std::unique_ptr<Session>> sessions;  // by transfer serial
  std::multimap<std::uint64_t, std::uint64_t> timers;                    // timer_at -> serial
  std::vector<Command> batch;

  // Removes the easy handle from the multi before the Session, whose destructor cleans up that
  // handle, is freed, and erases its pending timer through the stored iterator.
  auto drop = [&](std::unordered_map<std::uint64_t, std::unique_ptr<Session>>::iterator it) {
    curl_multi_remove_handle(multi_, it->second->easy());
    if (it->second->timer_entry) timers.erase(*it->second->timer_entry);
    sessions.erase(it);
  };

  for (;;) {
    {
      std::lock_guard g(lock_);
      // Swapping takes the whole queue under a short lock and leaves the emptied vector's storage
      // for the next posts.
      batch.swap(commands_);
    }
    for (auto& command : batch) {
      if (command.session) {
        Session* s = command.session.get();
        const std::uint64_t serial = s->transfer().serial();
        if (s->transfer().is_complete()) continue;  // ended before it reached us
        // When the multi refuses the handle, the transfer ends as a network error and the session,
        // never moved into sessions, is freed when batch is cleared.
        if (curl_multi_add_handle(multi_, s->easy()) != CURLM_OK) {
          s->transfer().finishTransfer(code::kNetwork);
          continue;
        }
        // The multimap orders timers by deadline and allows equal deadlines; the returned iterator
        // lets drop erase exactly this entry.
        s->timer_entry = timers.emplace(s->timer_at(), serial);
        sessions.emplace(serial, std::move(command.session));
      } else if (auto it = sessions.find(command.serial); it != sessions.end()) {
        drop(it);
      }
    }
    batch.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      // The private pointer is the Session set in configure.
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      // The session stays until its transfer's retire command arrives.
      if (priv) reinterpret_cast<Session*>(priv)->transfer().handle_completion(msg->data.result);
    }

    const std::uint64_t now = uptime_ns();
    // Each due timer is erased and the session's timer_entry reset, so a later drop does not erase
    // it twice; with now 5000 and timers {3000→7, 5000→9, 8000→4}, serials 7 and 9 time out and 4
    // stays.
    while (!timers.empty() && timers.begin()->first <= now) {
      auto it = sessions.find(timers.begin()->second);
      timers.erase(timers.begin());
      if (it == sessions.end()) continue;
      it->second->timer_entry.reset();
      it->second->transfer().finishTransfer(code::kTimeout);
    }

    // Sleep until libcurl or the next time-out needs us, or a command comes.
    long wait_ms = 60'000;
    // -1 means libcurl has no timer pending, so the 60-second cap stands.
    long curl_ms = -1;
    curl_multi_timeout(multi_, &curl_ms);
    if (curl_ms >= 0 && curl_ms < wait_ms) wait_ms = curl_ms;
    if (!timers.empty()) {
      const std::uint64_t at = timers.begin()->first;
      // Read again because perform, callbacks and time-outs took time since now.
      const std::uint64_t later = uptime_ns();
      const std::uint64_t ns = at > later ? at - later : 0;
      // Rounded up so the poll does not wake before the deadline: 1,500,000 ns gives 2 ms, and 1
      // ns gives 1 ms.
      const std::uint64_t ms = (ns + 999'999) / 1'000'000;
      if (ms < static_cast<std::uint64_t>(wait_ms)) wait_ms = static_cast<long>(ms);
    }
    {
      std::lock_guard g(lock_);
      // Commands posted since the swap are handled on the next pass without sleeping.
      if (!commands_.empty()) wait_ms = 0;
    }
    // With a wait of 0, for instance when a timer is already due, the loop goes straight round
    // again.
    if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

}  // namespace veltaro::apple_http
