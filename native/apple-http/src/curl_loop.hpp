#pragma once
// The transfer thread: one libcurl multi handle driven by one thread, with
// the transfers' time-outs as its own deadline timers. Other threads only
// post commands to it; libcurl's handles are touched by this thread alone
// once a session has been handed over.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace veltaro::apple_http {

class Session;

// Removes SSLKEYLOGFILE from the environment (so no TLS secrets are ever
// written out) and initialises libcurl; once per process, thread-safe.
void ensure_curl_initialised();

class CurlLoop {
 public:
  // The one loop of the process, started on first use and never stopped.
  static CurlLoop& shared();

  // Hands a configured session over; a session whose transfer has already
  // finished is dropped unstarted.
  void add(std::unique_ptr<Session> session);
  // Removes the transfer's session from libcurl and frees it.
  void retire(std::uint64_t serial);

 private:
  struct Command {
    std::unique_ptr<Session> session;  // add when set, else retire `serial`
    std::uint64_t serial = 0;
  };

  CurlLoop();
  void post(Command command);
  void run();

  CURLM* multi_ = nullptr;
  std::mutex lock_;  // guards commands_
  std::vector<Command> commands_;
  std::thread thread_;
};

}  // namespace veltaro::apple_http
