/*
 * Turns a start setting from text into StartSettings and back, and applies it to a port.
 * ParseStartSettings splits at the commas, checks the rate itself, leaves the framing to
 * ParseFraming and matches the flow word in any letter case. StartSettingsText writes all three
 * parts in the form the parser reads, and ApplyStartSettings uses the same framing text to name a
 * format the port refused.
 */
#include "gateway/line_settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace gateway {
namespace {

constexpr char kParityLetters[] = "NOEMS";  // index: Parity value - 1
constexpr unsigned long kHighestRate = 4000000;

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast matters: isdigit is undefined for a negative char.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// For 7E1.5 the data size is 7, E at index 2 gives parity 3, and the remaining 1.5 picks the stop
// size. The format may be half written on failure, so the caller passes a scratch copy.
bool ParseFraming(const std::string& text, LineFormat* format) {
  if (text.size() < 3 || text[0] < '5' || text[0] > '8') return false;
  format->dataSize = static_cast<uint8_t>(text[0] - '0');
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[1])));
  // strchr also finds the terminator, so a zero byte would otherwise pass as a sixth letter.
  const char* found = letter == '\0' ? nullptr : std::strchr(kParityLetters, letter);
  if (found == nullptr) return false;
  format->parity = static_cast<Parity>(found - kParityLetters + 1);
  const std::string stop = text.substr(2);
  if (stop == "1") {
    format->stopSize = StopSize::One;
  } else if (stop == "1.5") {
    format->stopSize = StopSize::OneAndHalf;
  } else if (stop == "2") {
    format->stopSize = StopSize::Two;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ParseStartSettings(const std::string& text, StartSettings* settings, std::string* error) {
  StartSettings parsed;
  std::vector<std::string> parts;
  // Empty parts are kept: "9600," gives 9600 and an empty framing, which is then refused, and an
  // empty text gives one empty part, so parts[0] exists.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  const std::size_t count = parts.size();
  auto bad = [&](const std::string& why) {
    if (error) *error = "\"" + text + "\": " + why + " (expected BAUD[,FRAMING[,FLOW]], e.g. 115200,8N1,rtscts)";
    return false;
  };
  if (count > 3) return bad("too many parts");
  // Digits alone rule out the signs and spaces strtoul accepts, and seven of them cover the
  // highest rate while staying within unsigned long.
  if (!AllDigits(parts[0]) || parts[0].size() > 7) return bad("the baud rate is a number of bits per second");
  const unsigned long rate = std::strtoul(parts[0].c_str(), nullptr, 10);
  if (rate == 0 || rate > kHighestRate) return bad("the baud rate is 1 to " + std::to_string(kHighestRate));
  parsed.format.baudRate = static_cast<uint32_t>(rate);
  if (count >= 2 && !ParseFraming(parts[1], &parsed.format)) {
    return bad("the framing is data bits 5-8, parity N/O/E/M/S and stop bits 1, 1.5 or 2, e.g. 8N1");
  }
  if (count == 3) {
    const std::string flow = Lower(parts[2]);
    if (flow == "none") {
      parsed.flow = FlowControl::None;
    } else if (flow == "rtscts") {
      parsed.flow = FlowControl::Hardware;
    } else if (flow == "xonxoff") {
      parsed.flow = FlowControl::XonXoff;
    } else {
      return bad("the flow control is none, rtscts or xonxoff");
    }
  }
  *settings = parsed;
  return true;
}

std::string FramingText(const LineFormat& format) {
  std::string text = std::to_string(format.dataSize);
  const auto parity = static_cast<uint8_t>(format.parity);
  // A parity outside 1 to 5 shows as a question mark rather than reading past the letters.
  text += parity >= 1 && parity <= 5 ? kParityLetters[parity - 1] : '?';
  text += format.stopSize == StopSize::One ? "1" : format.stopSize == StopSize::Two ? "2" : "1.5";
  return text;
}

std::string StartSettingsText(const StartSettings& settings) {
  const char* flow = settings.flow == FlowControl::Hardware  ? "rtscts"
                     : settings.flow == FlowControl::XonXoff ? "xonxoff"
                                                             : "none";
  return std::to_string(settings.format.baudRate) + "," + FramingText(settings.format) + "," + flow;
}

bool ApplyStartSettings(ComPort& port, const StartSettings& settings, std::string* refused) {
  std::string what;
  if (!port.SetFormat(settings.format)) what = std::to_string(settings.format.baudRate) + "," + FramingText(settings.format);
  // A start setting has no DSR or DTR handshake, so both are turned off; a port that declines this
  // is not reported.
  port.SetDsrFlow(false);
  port.SetDtrFlow(false);
  if (!port.SetOutboundFlow(settings.flow) || !port.SetInboundFlow(settings.flow)) {
    what += std::string(what.empty() ? "" : " and ") + "its flow control";
  }
  if (what.empty()) return true;
  if (refused) *refused = what;
  return false;
}

}  // namespace gateway
