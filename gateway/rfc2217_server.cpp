#include "gateway/rfc2217_server.h"

namespace gateway {

class Rfc2217Server::Impl {};

Rfc2217Server::Rfc2217Server(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}
Rfc2217Server::~Rfc2217Server() = default;

std::unique_ptr<Rfc2217Server> Rfc2217Server::Start(const std::string&, const std::string&, uint16_t,
                                                    std::string* error) {
  if (error) *error = "the RFC 2217 server is not built yet";
  return nullptr;
}

uint16_t Rfc2217Server::Port() const { return 0; }
ServerStats Rfc2217Server::Stats() const { return {}; }

}  // namespace gateway
