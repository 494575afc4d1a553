/*
 * Opens a netlink routing socket subscribed to link, IPv4 address and IPv4 route groups, and turns
 * what arrives on it into Turns. RouteWatch::wait polls for at most the slice, then drains every
 * pending datagram without blocking. Each datagram from the kernel goes to
 * classify_route_datagram, and the changes are summed across the turn. A dropped, truncated or
 * malformed datagram ends the turn as unusable, keeping the count from earlier datagrams.
 * link_message_is_noise is how the classifier drops link updates that carry only wireless news.
 */
#include "veltaro/netwatch/netwatch.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace veltaro::netwatch {
namespace {

// Large enough for any datagram the kernel sends on these groups; a
// truncated one is unusable.
constexpr std::size_t kDatagramBuffer = 64 * 1024;

// Noise needs all three conditions: the message is RTM_NEWLINK, its ifi_change mask is zero, and
// an IFLA_WIRELESS attribute appears. RTM_DELLINK and any flag change are never noise.
bool link_message_is_noise(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWLINK) return false;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  if (ifi->ifi_change != 0) return false;
  // len is the attribute area: the message length minus the header and ifinfomsg. RTA_OK stops at
  // the first attribute that does not fit in what remains.
  int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_WIRELESS) return true;
  }
  return false;
}

class RouteWatch final : public ChangeSource {
 public:
  // buffer_ is allocated once and reused for every datagram read.
  explicit RouteWatch(int fd) : fd_(fd), buffer_(kDatagramBuffer) {}
  ~RouteWatch() override { ::close(fd_); }

  Turn wait(std::chrono::milliseconds slice) override {
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    // EINTR counts as a quiet turn, so the caller simply waits again.
    if (n < 0) return errno == EINTR ? Turn{} : Turn{TurnResult::failed, 0};
    if (n == 0) return Turn{};
    // POLLERR is not handled here. It falls through to recvmsg, whose errno (ENOBUFS for lost
    // notifications) decides the result.
    if (p.revents & (POLLHUP | POLLNVAL)) return Turn{TurnResult::failed, 0};
    Turn turn;
    // Reads until EAGAIN so that one turn covers a whole burst. MSG_DONTWAIT keeps the last read
    // from blocking.
    for (;;) {
      sockaddr_nl from{};
      iovec iov{buffer_.data(), buffer_.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof(from);
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        // ENOBUFS: the kernel dropped notifications we never saw.
        if (errno == ENOBUFS) return Turn{TurnResult::unusable, turn.changes};
        return Turn{TurnResult::failed, turn.changes};
      }
      // MSG_TRUNC means the datagram was longer than buffer_ and its tail was lost.
      if (msg.msg_flags & MSG_TRUNC) return Turn{TurnResult::unusable, turn.changes};
      // Only the kernel speaks on these groups; anything else is ignored.
      if (msg.msg_namelen != sizeof(from) || from.nl_pid != 0) continue;
      Turn one = classify_route_datagram(std::span(buffer_.data(), static_cast<std::size_t>(got)));
      // Changes counted from earlier datagrams are still returned, but this datagram's own partial
      // count is dropped.
      if (one.result == TurnResult::unusable) return Turn{TurnResult::unusable, turn.changes};
      turn.changes += one.changes;
    }
    // A turn that read only noise, IPv6 or foreign datagrams stays quiet.
    if (turn.changes > 0) turn.result = TurnResult::changed;
    return turn;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

Turn classify_route_datagram(std::span<const std::uint8_t> datagram) {
  Turn turn;
  // nlmsghdr needs 4-byte alignment; the receive buffer is a vector's.
  auto* h = reinterpret_cast<const nlmsghdr*>(datagram.data());
  // len counts down the bytes not yet consumed. NLMSG_NEXT subtracts each message's aligned
  // length, and NLMSG_OK fails once a header no longer fits or claims more than remains.
  int len = static_cast<int>(datagram.size());
  for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
    switch (h->nlmsg_type) {
      case NLMSG_NOOP:
      case NLMSG_DONE:
        break;
      // An error or overrun stops the walk at once.
      case NLMSG_ERROR:
      case NLMSG_OVERRUN:
        return Turn{TurnResult::unusable, turn.changes};
      case RTM_NEWLINK:
      case RTM_DELLINK:
        // Each type checks that its body fits before reading it. A shorter message makes the whole
        // datagram unusable.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
          return Turn{TurnResult::unusable, turn.changes};
        if (!link_message_is_noise(h)) ++turn.changes;
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg)))
          return Turn{TurnResult::unusable, turn.changes};
        const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        // Only IPv4 counts; other families are read and ignored.
        if (ifa->ifa_family == AF_INET) ++turn.changes;
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
          return Turn{TurnResult::unusable, turn.changes};
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_family == AF_INET) ++turn.changes;
        break;
      }
      default:
        break;
    }
  }
  // Bytes left that do not form a whole message: garbled.
  if (len != 0) return Turn{TurnResult::unusable, turn.changes};
  // For example, an IPv4 address, a wireless-noise link and an IPv4 route in one datagram give
  // changes 2 and result changed.
  if (turn.changes > 0) turn.result = TurnResult::changed;
  return turn;
}

std::expected<std::unique_ptr<ChangeSource>, int> open_route_watch() {
  // CLOEXEC keeps the descriptor out of exec'd children. NONBLOCK backs up the MSG_DONTWAIT reads.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  // From here RouteWatch owns fd and closes it in its destructor.
  return std::unique_ptr<ChangeSource>(new RouteWatch(fd));
}

bool name_current_thread(const char* name) {
  // Linux thread names hold 15 bytes plus the terminator. Longer names are refused here rather
  // than passed on.
  if (std::strlen(name) > 15) return false;
  return ::pthread_setname_np(::pthread_self(), name) == 0;
}

}  // namespace veltaro::netwatch
