#include "veltaro/dnssd/dnssd.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <cstring>

namespace veltaro::dnssd {

bool is_access_denied(Error e) {
  return e == AVAHI_ERR_ACCESS_DENIED || e == AVAHI_ERR_NOT_PERMITTED;
}

struct Session::Impl {
  AvahiSimplePoll* poll = nullptr;
  AvahiClient* client = nullptr;
  bool broken = false;
  ~Impl() {
    if (client != nullptr) avahi_client_free(client);
    if (poll != nullptr) avahi_simple_poll_free(poll);
  }
};

namespace {

Event event_of(AvahiBrowserEvent e) {
  switch (e) {
    case AVAHI_BROWSER_NEW:
      return Event::added;
    case AVAHI_BROWSER_REMOVE:
      return Event::removed;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      return Event::cache_exhausted;
    case AVAHI_BROWSER_ALL_FOR_NOW:
      return Event::all_for_now;
    case AVAHI_BROWSER_FAILURE:
      break;
  }
  return Event::failure;
}

std::uint32_t index_of(AvahiIfIndex i) { return i < 0 ? 0 : std::uint32_t(i); }

class Browse final : public Operation {
 public:
  explicit Browse(Session::BrowseCallback cb) : cb(std::move(cb)) {}
  ~Browse() override {
    if (browser != nullptr) avahi_service_browser_free(browser);
  }
  static void on_reply(AvahiServiceBrowser* b, AvahiIfIndex itf, AvahiProtocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<Browse*>(user);
    Error err = event == AVAHI_BROWSER_FAILURE
                    ? avahi_client_errno(avahi_service_browser_get_client(b))
                    : 0;
    if (event == AVAHI_BROWSER_FAILURE && err == 0) err = AVAHI_ERR_FAILURE;
    self->cb(BrowseReply{event_of(event), index_of(itf), name, type, domain, err});
  }
  Session::BrowseCallback cb;
  AvahiServiceBrowser* browser = nullptr;
};

class Resolve final : public Operation {
 public:
  explicit Resolve(Session::ResolveCallback cb) : cb(std::move(cb)) {}
  ~Resolve() override {
    if (resolver != nullptr) avahi_service_resolver_free(resolver);
  }
  static void on_reply(AvahiServiceResolver* r, AvahiIfIndex itf, AvahiProtocol,
                       AvahiResolverEvent event, const char*, const char*, const char*,
                       const char* host, const AvahiAddress*, std::uint16_t port,
                       AvahiStringList* txt, AvahiLookupResultFlags, void* user) {
    auto* self = static_cast<Resolve*>(user);
    ResolveReply reply{};
    reply.interface_index = index_of(itf);
    if (event == AVAHI_RESOLVER_FOUND) {
      reply.found = true;
      reply.host_name = host;
      reply.port = port;
      for (AvahiStringList* l = txt; l != nullptr; l = avahi_string_list_get_next(l)) {
        reply.txt_length += 1 + avahi_string_list_get_size(l);
      }
    } else {
      reply.error = avahi_client_errno(avahi_service_resolver_get_client(r));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
      reply.timed_out = reply.error == AVAHI_ERR_TIMEOUT;
    }
    self->cb(reply);
  }
  Session::ResolveCallback cb;
  AvahiServiceResolver* resolver = nullptr;
};

class Lookup final : public Operation {
 public:
  explicit Lookup(Session::AddressCallback cb) : cb(std::move(cb)) {}
  ~Lookup() override {
    if (browser != nullptr) avahi_record_browser_free(browser);
  }
  static void on_reply(AvahiRecordBrowser* b, AvahiIfIndex itf, AvahiProtocol,
                       AvahiBrowserEvent event, const char* name, std::uint16_t, std::uint16_t,
                       const void* rdata, std::size_t size, AvahiLookupResultFlags flags,
                       void* user) {
    auto* self = static_cast<Lookup*>(user);
    AddressReply reply{};
    reply.event = event_of(event);
    reply.interface_index = index_of(itf);
    reply.name = name;
    reply.cached = (flags & AVAHI_LOOKUP_RESULT_CACHED) != 0;
    reply.size = size;
    if (rdata != nullptr && size == 4) {
      const auto* p = static_cast<const std::uint8_t*>(rdata);
      reply.address = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                      (std::uint32_t(p[2]) << 8) | p[3];
    }
    if (event == AVAHI_BROWSER_FAILURE) {
      reply.error = avahi_client_errno(avahi_record_browser_get_client(b));
      if (reply.error == 0) reply.error = AVAHI_ERR_FAILURE;
    }
    self->cb(reply);
  }
  Session::AddressCallback cb;
  AvahiRecordBrowser* browser = nullptr;
};

void on_client_state(AvahiClient*, AvahiClientState state, void* user) {
  if (state == AVAHI_CLIENT_FAILURE && user != nullptr)
    static_cast<Session::Impl*>(user)->broken = true;
}

}  // namespace

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::~Session() = default;

std::expected<std::unique_ptr<Session>, Error> Session::connect() {
  auto impl = std::make_unique<Impl>();
  impl->poll = avahi_simple_poll_new();
  if (impl->poll == nullptr) return std::unexpected(Error(AVAHI_ERR_NO_MEMORY));
  int error = 0;
  impl->client = avahi_client_new(avahi_simple_poll_get(impl->poll), AvahiClientFlags(0),
                                  on_client_state, impl.get(), &error);
  if (impl->client == nullptr)
    return std::unexpected(Error(error == 0 ? AVAHI_ERR_FAILURE : error));
  return std::unique_ptr<Session>(new Session(std::move(impl)));
}

std::expected<void, Error> Session::pump(std::chrono::milliseconds timeout) {
  if (impl_->broken) return std::unexpected(Error(AVAHI_ERR_DISCONNECTED));
  int rc = avahi_simple_poll_iterate(impl_->poll, int(timeout.count()));
  if (rc != 0 || impl_->broken) return std::unexpected(Error(AVAHI_ERR_DISCONNECTED));
  return {};
}

std::expected<std::unique_ptr<Operation>, Error> Session::browse(std::uint32_t interface_index,
                                                                 const std::string& type,
                                                                 const std::string& domain,
                                                                 BrowseCallback cb) {
  auto op = std::make_unique<Browse>(std::move(cb));
  op->browser = avahi_service_browser_new(impl_->client, AvahiIfIndex(interface_index),
                                          AVAHI_PROTO_INET, type.c_str(), domain.c_str(),
                                          AvahiLookupFlags(0), Browse::on_reply, op.get());
  if (op->browser == nullptr) return std::unexpected(Error(avahi_client_errno(impl_->client)));
  return std::unique_ptr<Operation>(std::move(op));
}

std::expected<std::unique_ptr<Operation>, Error> Session::resolve(std::uint32_t interface_index,
                                                                  const std::string& name,
                                                                  const std::string& type,
                                                                  const std::string& domain,
                                                                  ResolveCallback cb) {
  auto op = std::make_unique<Resolve>(std::move(cb));
  op->resolver = avahi_service_resolver_new(
      impl_->client, AvahiIfIndex(interface_index), AVAHI_PROTO_INET, name.c_str(), type.c_str(),
      domain.c_str(), AVAHI_PROTO_INET,
      AvahiLookupFlags(AVAHI_LOOKUP_USE_MULTICAST | AVAHI_LOOKUP_NO_ADDRESS), Resolve::on_reply,
      op.get());
  if (op->resolver == nullptr) return std::unexpected(Error(avahi_client_errno(impl_->client)));
  return std::unique_ptr<Operation>(std::move(op));
}

std::expected<std::unique_ptr<Operation>, Error> Session::lookup_ipv4(std::uint32_t interface_index,
                                                                      const std::string& host,
                                                                      AddressCallback cb) {
  auto op = std::make_unique<Lookup>(std::move(cb));
  op->browser = avahi_record_browser_new(
      impl_->client, AvahiIfIndex(interface_index), AVAHI_PROTO_INET, host.c_str(),
      AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A, AvahiLookupFlags(AVAHI_LOOKUP_USE_MULTICAST),
      Lookup::on_reply, op.get());
  if (op->browser == nullptr) return std::unexpected(Error(avahi_client_errno(impl_->client)));
  return std::unique_ptr<Operation>(std::move(op));
}

}  // namespace veltaro::dnssd
