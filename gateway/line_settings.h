// The line setting a client of a served port starts with, written as
// "BAUD[,FRAMING[,FLOW]]": 115200, 9600,7E1 or 115200,8N1,rtscts. FRAMING is
// the data bits (5 to 8), the parity (N none, O odd, E even, M mark, S
// space) and the stop bits (1, 1.5 or 2); FLOW is none, rtscts or xonxoff.
// Left out, the framing is 8N1 and the flow none.
#pragma once

#include <string>

#include "gateway/com_port.h"

namespace gateway {

struct StartSettings {
  LineFormat format;
  FlowControl flow = FlowControl::None;
};

// False with *error (what was expected) on text that is not of that form.
bool ParseStartSettings(const std::string& text, StartSettings* settings, std::string* error);
// "115200,8N1,rtscts".
std::string StartSettingsText(const StartSettings& settings);
// "8N1", "7E1.5".
std::string FramingText(const LineFormat& format);

// Sets the format and both directions of flow control; false with *refused
// naming what the port did not take (it keeps its own for that part).
bool ApplyStartSettings(ComPort& port, const StartSettings& settings, std::string* refused);

}  // namespace gateway
