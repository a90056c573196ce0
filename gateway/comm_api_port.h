// ComPort over an open handle of the application API, plus the few reads
// the servers need besides (modem lines, line errors).
#pragma once

#include <cstdint>
#include <functional>

#include "devmgr/comm_api.h"
#include "gateway/com_port.h"

namespace gateway {

class CommApiPort : public ComPort {
 public:
  // Borrows `handle`; the caller closes it.
  explicit CommApiPort(HANDLE handle) : handle(handle) {}

  LineFormat Format() override;
  bool SetFormat(const LineFormat& format) override;
  FlowControl OutboundFlow() override;
  FlowControl InboundFlow() override;
  bool SetOutboundFlow(FlowControl flow) override;
  bool SetInboundFlow(FlowControl flow) override;
  bool DsrFlow() override;
  bool SetDsrFlow(bool on) override;
  bool DtrFlow() override;
  bool SetDtrFlow(bool on) override;
  bool Break() override { return breakOn; }
  bool SetBreak(bool on) override;
  bool Dtr() override;
  bool SetDtr(bool on) override;
  bool Rts() override;
  bool SetRts(bool on) override;
  bool Purge(bool received, bool toSend) override;

  // The modem lines as the protocol's upper four modem-state bits.
  uint8_t ModemLines();
  // Takes the errors the port collected since the last call, as the
  // protocol's line-state bits (break, framing, parity, overrun).
  uint8_t TakeLineErrors();
  // The same, as the API's CE_ bits (0 when the call fails).
  DWORD TakeErrors();
  // CE_ bits as the protocol's line-state bits; a ring overflow is the
  // overrun it is to the client (bytes were lost).
  static uint8_t LineStateOf(DWORD errors);

 private:
  bool Change(const std::function<void(DCB&)>& edit);
  DCB State();

  HANDLE handle;
  bool breakOn = false;  // the API has no way to read it back
};

}  // namespace gateway
