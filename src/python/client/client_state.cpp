#include "python/client/client_state.hpp"

namespace korvane::python {
namespace {

MethodIndex index_methods(const ServiceDef& service) {
  MethodIndex index;
  for (const auto& method : service.methods) index.insert_or_assign(method->name, method);
  return index;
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

}  // namespace korvane::python
