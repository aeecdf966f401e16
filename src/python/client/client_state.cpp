#include "python/client/client_state.hpp"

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
}

}  // namespace

ClientState::ClientState(std::shared_ptr<const ServiceDef> service_def, std::string host_name,
                         std::uint16_t port_number, protocol::TransportType transport_type,
                         protocol::ProtocolType protocol_type)
    : service(std::move(service_def)),
      host(std::move(host_name)),
      port(port_number),
      methods(index_methods(*service)),
      transport(transport_type),
      protocol(protocol_type) {}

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
