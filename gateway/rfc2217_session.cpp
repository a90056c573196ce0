#include "gateway/rfc2217_session.h"

#include <libtelnet.h>

#include <cstring>
#include <utility>

namespace gateway {
namespace {

const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {cpc::kOption, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

// What one FromClient call decoded, carried out in order once libtelnet is
// left: client data, a com-port subnegotiation, or the option just agreed.
struct Rfc2217Session::Received {
  enum class Kind { Data, ComPort, Agreed } kind;
  std::vector<uint8_t> bytes;
};

Rfc2217Session::Rfc2217Session(ComPort& port, ClientSink toClient, PortSink toPort, ModemSource modemLines,
                               std::string signature)
    : toClient(std::move(toClient)), toPort(std::move(toPort)), modemLines(std::move(modemLines)) {
  control = std::make_unique<ComPortControl>(
      port,
      [this](const std::vector<uint8_t>& parameters) {
        telnet_subnegotiation(telnet, cpc::kOption, reinterpret_cast<const char*>(parameters.data()),
                              parameters.size());
      },
      std::move(signature));
  telnet = telnet_init(kOptions, &Rfc2217Session::OnEvent, 0, this);
}

Rfc2217Session::~Rfc2217Session() {
  if (telnet != nullptr) telnet_free(telnet);
}

void Rfc2217Session::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
  static_cast<Rfc2217Session*>(self)->HandleEvent(event);
}

// Runs inside libtelnet, under telnetLock: collects, never blocks.
void Rfc2217Session::HandleEvent(telnet_event_t* event) {
  switch (event->type) {
    case TELNET_EV_SEND: {
      const auto* bytes = reinterpret_cast<const uint8_t*>(event->data.buffer);
      encoded.insert(encoded.end(), bytes, bytes + event->data.size);
      return;
    }
    case TELNET_EV_DATA: {
      if (received == nullptr || event->data.size == 0 || inOversized) return;
      const auto* bytes = reinterpret_cast<const uint8_t*>(event->data.buffer);
      if (received->empty() || received->back().kind != Received::Kind::Data) {
        received->push_back({Received::Kind::Data, {}});
      }
      auto& data = received->back().bytes;
      data.insert(data.end(), bytes, bytes + event->data.size);
      return;
    }
    case TELNET_EV_SUBNEGOTIATION: {
      if (received == nullptr || event->sub.telopt != cpc::kOption) return;
      const auto* bytes = reinterpret_cast<const uint8_t*>(event->sub.buffer);
      received->push_back({Received::Kind::ComPort, std::vector<uint8_t>(bytes, bytes + event->sub.size)});
      return;
    }
    // The client asks for the com-port option (WILL, as the protocol says,
    // or DO, which some send first). The server never asks: pyserial takes
    // a DO that crosses its own WILL as the answer to it and then never
    // sends the WILL that would complete the server's request.
    case TELNET_EV_WILL:
    case TELNET_EV_DO:
      if (event->neg.telopt == cpc::kOption && !agreed) {
        agreed = true;
        if (received != nullptr) received->push_back({Received::Kind::Agreed, {}});
      }
      return;
    case TELNET_EV_WONT:
    case TELNET_EV_DONT:
      if (event->neg.telopt == cpc::kOption) agreed = false;
      return;
    case TELNET_EV_WARNING:
      // libtelnet gives up on a subnegotiation too long for its buffer and
      // hands the rest of it on as data, up to the closing IAC SE. Its
      // warnings carry no usable error code (0.21 leaves it unset): the
      // message tells.
      if (event->error.msg != nullptr && std::strstr(event->error.msg, "subnegotiation buffer size") != nullptr) {
        inOversized = true;
      }
      return;
    case TELNET_EV_IAC:
      if (event->iac.cmd == TELNET_SE) inOversized = false;
      return;
    case TELNET_EV_ERROR:
      fatal = true;
      return;
    default:
      return;  // warnings, other options and commands need nothing from us
  }
}

bool Rfc2217Session::Send(const std::function<void()>& encode) {
  std::lock_guard<std::mutex> client(clientLock);
  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> lock(telnetLock);
    encode();
    out.swap(encoded);
  }
  return out.empty() || toClient(out.data(), out.size());
}

void Rfc2217Session::Begin() {
  Send([this] {
    telnet_negotiate(telnet, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet, TELNET_DO, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet, TELNET_DO, TELNET_TELOPT_SGA);
  });
}

bool Rfc2217Session::FromClient(const uint8_t* data, std::size_t size) {
  std::vector<Received> events;
  std::vector<uint8_t> out;
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(telnetLock);
    received = &events;
    telnet_recv(telnet, reinterpret_cast<const char*>(data), size);
    received = nullptr;
    out.swap(encoded);
    broken = fatal;
  }
  if (!out.empty()) {
    std::lock_guard<std::mutex> client(clientLock);
    toClient(out.data(), out.size());
  }
  for (Received& event : events) {
    switch (event.kind) {
      case Received::Kind::Data:
        toPort(event.bytes.data(), event.bytes.size());
        break;
      case Received::Kind::ComPort: {
        std::vector<std::string> refused;
        Send([&] {
          control->Handle(event.bytes.data(), event.bytes.size());
          refused = control->TakeRefusals();
        });
        if (refusalSink) {
          for (const std::string& what : refused) refusalSink(what);
        }
        break;
      }
      case Received::Kind::Agreed: {
        const uint8_t lines = modemLines();
        Send([&] { control->NotifyModemState(lines, true); });
        break;
      }
    }
  }
  return !broken;
}

bool Rfc2217Session::FromPort(const uint8_t* data, std::size_t size) {
  return Send([&] { telnet_send(telnet, reinterpret_cast<const char*>(data), size); });
}

void Rfc2217Session::NotifyModemState(uint8_t modemState) {
  Send([&] {
    if (agreed) control->NotifyModemState(modemState);
  });
}

void Rfc2217Session::NotifyLineState(uint8_t lineState) {
  Send([&] {
    if (agreed) control->NotifyLineState(lineState);
  });
}

bool Rfc2217Session::ComPortAgreed() const {
  std::lock_guard<std::mutex> lock(telnetLock);
  return agreed;
}

bool Rfc2217Session::Suspended() const {
  std::lock_guard<std::mutex> lock(telnetLock);
  return control->Suspended();
}

}  // namespace gateway
