// A ComPort that keeps its state in memory, logs every change it is asked
// for, and refuses what a 16550 behind the driver would refuse.
#pragma once

#include <string>
#include <vector>

#include "gateway/com_port.h"

namespace gateway::testing {

class FakeComPort : public ComPort {
 public:
  LineFormat Format() override { return format; }
  bool SetFormat(const LineFormat& wanted) override;
  FlowControl OutboundFlow() override { return outbound; }
  FlowControl InboundFlow() override { return inbound; }
  bool SetOutboundFlow(FlowControl flow) override;
  bool SetInboundFlow(FlowControl flow) override;
  bool DsrFlow() override { return dsrFlow; }
  bool SetDsrFlow(bool on) override;
  bool DtrFlow() override { return dtrFlow; }
  bool SetDtrFlow(bool on) override;
  bool Break() override { return breakOn; }
  bool SetBreak(bool on) override;
  bool Dtr() override { return dtr; }
  bool SetDtr(bool on) override;
  bool Rts() override { return rts; }
  bool SetRts(bool on) override;
  bool Purge(bool received, bool toSend) override;

  // Every call that asked for a change, in order ("baud 19200", "dtr off",
  // "write 61 62"...); the data writes are logged by the tests' port sink.
  std::vector<std::string> log;
  LineFormat format;
  FlowControl outbound = FlowControl::None;
  FlowControl inbound = FlowControl::None;
  bool dsrFlow = false, dtrFlow = false, breakOn = false, dtr = true, rts = true;
};

}  // namespace gateway::testing
