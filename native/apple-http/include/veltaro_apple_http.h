/* The HTTP transport module: HTTPS requests to the service host for the
 * system-http plugin, behind four C functions.
 *
 * A transfer is admitted only for a handle reserved shortly before with
 * veltaro_apple_http_prepare. The request is the UTF-8 JSON object
 *   {"id", "url", "method", "headers": [[name, value], ...],
 *    "bodyBase64": text or null, "timeoutMs"}
 * and is read during the call only.
 *
 * Callbacks are never made while the module holds one of its own locks.
 * They run on the module's transfer thread ("veltaro-http"), on the thread
 * that calls veltaro_apple_http_cancel (before that call returns), or, for
 * a transfer that ends while it is being started (its time already up), on
 * the starting thread. They can arrive before the starting function has
 * returned, so the caller sets up its waiting state first. Bytes handed to
 * a callback are valid only during the call. */
#ifndef VELTARO_APPLE_HTTP_H
#define VELTARO_APPLE_HTTP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of veltaro_apple_http_request and veltaro_apple_http_stream. */
enum {
  VELTARO_APPLE_HTTP_STARTED = 0,
  VELTARO_APPLE_HTTP_INVALID = -1,
  VELTARO_APPLE_HTTP_NOT_RESERVED = -2,
  VELTARO_APPLE_HTTP_DEADLINE_PASSED = -3
};

/* Kinds of stream events. */
enum {
  VELTARO_APPLE_HTTP_EVENT_HEAD =
      0, /* bytes: the head JSON {"status","statusText","url","headers"} */
  VELTARO_APPLE_HTTP_EVENT_CHUNK = 1, /* bytes: body bytes as received, at least one */
  VELTARO_APPLE_HTTP_EVENT_DONE =
      2 /* null after a complete body, else {"error": code}; always last */
};

/* Called exactly once per started request with the result JSON: the
 * response {"status","statusText","url","headers","bodyBase64"} or
 * {"error": code}. */
typedef void (*veltaro_apple_http_completion)(uint64_t handle, const uint8_t* result,
                                              intptr_t length);

/* Called once per stream event, in order, never concurrently for one handle. */
typedef void (*veltaro_apple_http_event)(uint64_t handle, int32_t kind, const uint8_t* bytes,
                                         intptr_t length);

/* Reserves a handle for 15 seconds. 0 reserved; -1 refused (handle 0, or
 * already reserved). */
int32_t veltaro_apple_http_prepare(uint64_t handle);

/* Starts a buffered request on a reserved handle (largest time-out 15000 ms). */
int32_t veltaro_apple_http_request(uint64_t handle, const uint8_t* request, intptr_t length,
                                   veltaro_apple_http_completion completion);

/* Starts a streamed request on a reserved handle (largest time-out 90000 ms;
 * the stream ends at the latest 90 s after its reservation). */
int32_t veltaro_apple_http_stream(uint64_t handle, const uint8_t* request, intptr_t length,
                                  veltaro_apple_http_event on_event);

/* Drops the handle's reservation and ends its transfer, if any, with
 * "SYSTEM_HTTP_CANCELLED". An unknown handle does nothing. */
void veltaro_apple_http_cancel(uint64_t handle);

#ifdef __cplusplus
}
#endif

#endif
