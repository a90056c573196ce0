// The com-port subnegotiations of one Telnet session (option 44), decoded
// and answered. It is fed the parameters of each subnegotiation (the bytes
// between `IAC SB 44` and `IAC SE`, IAC doubling already undone), carries
// commands out on a ComPort and hands each answer to a sink as the bytes to
// send inside `IAC SB 44 ... IAC SE` (doubling still to do). Input of any
// length and content is safe: what it cannot understand it ignores.
//
// Not thread safe: one caller at a time (the session serialises).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gateway/com_port.h"

namespace gateway {

// Command codes sent by a client; a server answers with code + 100.
namespace cpc {
constexpr uint8_t kOption = 44;
constexpr uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4;
constexpr uint8_t kSetControl = 5, kNotifyLineState = 6, kNotifyModemState = 7;
constexpr uint8_t kFlowControlSuspend = 8, kFlowControlResume = 9;
constexpr uint8_t kSetLineStateMask = 10, kSetModemStateMask = 11, kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
}  // namespace cpc

class ComPortControl {
 public:
  using Sink = std::function<void(const std::vector<uint8_t>& parameters)>;

  // `signature` is what a client asking for ours (an empty SIGNATURE) gets.
  ComPortControl(ComPort& port, Sink sink, std::string signature);

  // One subnegotiation's parameters: the command code, then its value.
  void Handle(const uint8_t* parameters, std::size_t size);

  // Notifications, sent only when the state ANDed with the client's mask is
  // not zero. `modemState` carries the lines and the change bits (the
  // session's first report, with `always`, goes out even when it is zero, so
  // that a client has a state to read).
  void NotifyModemState(uint8_t modemState, bool always = false);
  void NotifyLineState(uint8_t lineState);

  // FLOWCONTROL-SUSPEND seen and no RESUME since: data to the client waits.
  bool Suspended() const { return suspended; }
  uint8_t LineStateMask() const { return lineStateMask; }
  uint8_t ModemStateMask() const { return modemStateMask; }
  // The client's own signature, when it sent one.
  const std::string& ClientSignature() const { return clientSignature; }
  // What the port refused since the last call, one line each ("asked for
  // 230400 baud; 9600 stays"), for the operator's log.
  std::vector<std::string> TakeRefusals();

 private:
  void Reply(uint8_t clientCode, const std::vector<uint8_t>& value);
  void SetBaudRate(const uint8_t* value, std::size_t size);
  void SetFormatField(uint8_t code, uint8_t value);
  void SetControl(uint8_t value);
  void Purge(uint8_t value);

  ComPort& port;
  Sink sink;
  std::string signature;
  std::string clientSignature;
  std::vector<std::string> refusals;
  bool suspended = false;
  uint8_t lineStateMask = 0;
  uint8_t modemStateMask = 255;
};

}  // namespace gateway
