/*
 * Resolves host names to addresses with getaddrinfo, bounding the wait by running the lookup on a
 * detached helper thread. getaddrinfo_once makes one call and copies each entry into an Address.
 * resolve_within first tries a numeric-only conversion. It then starts the thread, which stores
 * its result in a shared Pending under the mutex and signals, while the caller waits in slices
 * taken from Waits. The shared_ptr keeps Pending alive for a thread that finishes after the caller
 * has returned.
 */
#include "net/resolver.hpp"

#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "net/blocking_connection.hpp"

namespace korvane::net {
namespace {

// Owns the list getaddrinfo fills, so every return path frees it.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

IoResult<std::vector<Address>> getaddrinfo_once(const std::string& host, std::uint16_t port, int flags,
                                                int& status) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;  // no AI_ADDRCONFIG: "localhost" resolves on a loopback-only host
  AddressList list;
  const std::string service = std::to_string(port);
  do {
    status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list.head);
  } while (status == EAI_SYSTEM && errno == EINTR);
  if (status == EAI_SYSTEM)
    return Unexpected(IoError{IoErrorKind::Other, std::system_category().message(errno)});
  if (status != 0) return Unexpected(IoError{IoErrorKind::Other, ::gai_strerror(status)});
  std::vector<Address> addresses;
  for (const addrinfo* a = list.head; a; a = a->ai_next) {
    // Longer entries are skipped so the memcpy below stays within out.address.
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address& out = addresses.emplace_back();
    out.family = a->ai_family;
    out.protocol = a->ai_protocol;
    std::memcpy(&out.address, a->ai_addr, a->ai_addrlen);
    out.length = a->ai_addrlen;
  }
  return addresses;
}

// What the helper thread hands over.
struct Pending {
  std::mutex mutex;
  std::condition_variable done_signal;
  std::optional<IoResult<std::vector<Address>>> result;
};

}  // namespace

IoResult<std::vector<Address>> system_resolve(const std::string& host, std::uint16_t port) {
  int status = 0;
  return getaddrinfo_once(host, port, AI_NUMERICSERV, status);
}

IoResult<std::vector<Address>> resolve_within(const std::string& host, std::uint16_t port, const Waits& waits,
                                              const Resolver& resolve) {
  if (!resolve) {
    // An address written as numbers needs no name service.
    int status = 0;
    auto numeric = getaddrinfo_once(host, port, AI_NUMERICSERV | AI_NUMERICHOST, status);
    // With AI_NUMERICHOST, EAI_NONAME means the host is not numeric; any other status, success or
    // failure, is final.
    if (status != EAI_NONAME) return numeric;
  }
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, host, port, resolve] {
      auto result = resolve ? resolve(host, port) : system_resolve(host, port);
      {
        std::lock_guard lock(pending->mutex);
        pending->result = std::move(result);
      }
      pending->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: resolve here, unbounded.
    return resolve ? resolve(host, port) : system_resolve(host, port);
  }
  std::unique_lock lock(pending->mutex);
  for (;;) {
    // Checked before each wait, so a result stored before the first wait, during check_in or
    // before a spurious wakeup is still returned.
    if (pending->result) return std::move(*pending->result);
    const auto slice = waits.next_slice();
    if (!slice) return Unexpected(std::move(slice.error()));
    // A wakeup loops back to the result check.
    if (pending->done_signal.wait_for(lock, std::chrono::milliseconds(*slice)) == std::cv_status::no_timeout)
      continue;
    // The policy may run signal handlers; they do not need this lock.
    lock.unlock();
    if (auto stop = waits.check_in()) return Unexpected(std::move(*stop));
    lock.lock();
  }
}

}  // namespace korvane::net
