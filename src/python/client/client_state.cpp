#include "python/client/client_state.hpp"

#include <pthread.h>

#include <unordered_set>

namespace korvane::python {
namespace {

MethodIndex index_methods(const ServiceDef& service) {
  MethodIndex index;
  for (const auto& method : service.methods) index.insert_or_assign(method->name, method);
  return index;
}

void shut(Link& link) noexcept {
  link.dropped.store(true);
  link.connection.shutdown();
  { std::lock_guard turn(link.turn_mutex); }  // a waiter is either waiting or sees `dropped`
  link.turn_free.notify_all();
}

}  // namespace

// Every live client, for the fork handlers: before fork() they take the
// list and each client's link_mutex_, so that the child finds none held by
// a thread that does not exist there.
struct ForkGuard {
  static ForkGuard& get() {
    static ForkGuard* guard = [] {
      auto* made = new ForkGuard;  // lives as long as the process: the handlers stay registered
      ::pthread_atfork(&prepare, &parent, &child);
      return made;
    }();
    return *guard;
  }

  void add(ClientState* client) {
    std::lock_guard lock(mutex);
    clients.insert(client);
  }
  void remove(ClientState* client) {
    std::lock_guard lock(mutex);
    clients.erase(client);
  }

  static void prepare() noexcept {
    ForkGuard& g = get();
    g.mutex.lock();
    for (ClientState* c : g.clients) c->link_mutex_.lock();
  }
  static void parent() noexcept {
    ForkGuard& g = get();
    for (ClientState* c : g.clients) c->link_mutex_.unlock();
    g.mutex.unlock();
  }
  // The only thread of the child. A link another thread of the parent was
  // using stays referenced by that thread's copy and is never freed here.
  static void child() noexcept {
    ForkGuard& g = get();
    for (ClientState* c : g.clients) {
      if (c->link_) {
        c->link_->dropped.store(true);
        c->link_->connection.abandon();
        c->link_.reset();
      }
      c->open_.store(false);
      c->link_mutex_.unlock();
    }
    g.mutex.unlock();
  }

  std::mutex mutex;
  std::unordered_set<ClientState*> clients;
};

ClientState::ClientState(std::shared_ptr<const ServiceDef> service_def, std::string host_name,
                         std::uint16_t port_number, protocol::TransportType transport_type,
                         protocol::ProtocolType protocol_type)
    : service(std::move(service_def)),
      host(std::move(host_name)),
      port(port_number),
      methods(index_methods(*service)),
      transport(transport_type),
      protocol(protocol_type) {
  ForkGuard::get().add(this);
}

ClientState::~ClientState() { ForkGuard::get().remove(this); }

std::shared_ptr<Link> ClientState::current_link() {
  std::lock_guard lock(link_mutex_);
  return link_;
}

void ClientState::install(std::shared_ptr<Link> link) {
  {
    std::lock_guard lock(link_mutex_);
    link_.swap(link);
    open_.store(true);
  }
  if (link) shut(*link);  // the previous one
}

void ClientState::close() noexcept {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(link_mutex_);
    link_.swap(link);
    open_.store(false);
  }
  if (link) shut(*link);
}

void ClientState::drop(Link& link) noexcept {
  shut(link);
  std::lock_guard lock(link_mutex_);
  if (link_.get() == &link) {
    link_.reset();
    open_.store(false);
  }
}

}  // namespace korvane::python
