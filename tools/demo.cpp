/*
 * Builds an emulated host from registry text, opens one or two of its serial ports through the
 * Win32 communication calls and sends messages between them at each line setting. It then steps
 * through the modem lines and prints the totals. A tally per port carries the handle and the
 * counters through all of these steps. With a loopback plug there is one port, and both ends refer
 * to the same tally. Ports are opened first, then all are configured before a message is sent,
 * since both ends must agree on the line setting.
 */
#include "tools/demo.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devmgr/comm_api.h"
#include "tools/host_config.h"
#include "tools/host_system.h"

namespace tools {

namespace {

struct LineSetting {
  DWORD baudRate;
  BYTE byteSize;
  BYTE parity;
  BYTE stopBits;
  const char* label;
};

// The 7-bit round drops the top bit of each byte, so its messages must be plain ASCII to arrive
// unchanged.
constexpr LineSetting kRounds[] = {
    {115200, 8, NOPARITY, ONESTOPBIT, "115200 baud, 8 data bits, no parity, 1 stop bit"},
    {19200, 7, EVENPARITY, TWOSTOPBITS, "19200 baud, 7 data bits, even parity, 2 stop bits"},
};

// What the demo tallies of one port, as an application sees it.
struct PortTally {
  std::string name;
  HANDLE handle = INVALID_HANDLE_VALUE;
  unsigned long sent = 0;
  unsigned long received = 0;
  DWORD errorBits = 0;         // CE_ bits seen by ClearCommError
  unsigned long overruns = 0;  // reports of CE_OVERRUN
};

// Reads the last error, so it must run before another call can replace that value.
std::string ErrorText(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

// Reads the current state first and changes the framing fields alone, so that flow control and the
// other settings stay as the port had them.
bool Configure(PortTally& port, const LineSetting& setting, std::ostream& out) {
  DCB dcb = {};
  dcb.DCBlength = sizeof(DCB);
  if (!GetCommState(port.handle, &dcb)) {
    out << "  " << port.name << ": " << ErrorText("GetCommState") << "\n";
    return false;
  }
  dcb.BaudRate = setting.baudRate;
  dcb.ByteSize = setting.byteSize;
  dcb.Parity = setting.parity;
  dcb.fParity = setting.parity != NOPARITY ? 1 : 0;
  dcb.StopBits = setting.stopBits;
  if (!SetCommState(port.handle, &dcb)) {
    out << "  " << port.name << ": " << ErrorText("SetCommState") << "\n";
    return false;
  }
  // Wait up to a second for a whole message, then give up with what came.
  COMMTIMEOUTS timeouts = {200, 0, 1000, 0, 2000};
  // A read ends after a gap of 200 ms between bytes or after 1000 ms in total; a write gets 2000
  // ms. A 39-byte message at 19200 baud with 11 bits per character takes about 22 ms, far below
  // these limits.
  return SetCommTimeouts(port.handle, &timeouts) != FALSE;
}

// ClearCommError resets the errors it reports, so they are gathered here with OR or they would be
// lost to the final table.
void TakeErrors(PortTally& port) {
  DWORD errors = 0;
  COMSTAT status = {};
  if (!ClearCommError(port.handle, &errors, &status)) return;
  port.errorBits |= errors;
  if ((errors & CE_OVERRUN) != 0) ++port.overruns;
}

// Writes and then reads on the same thread, so the receiving port has to buffer what arrives in
// between. The result is true only if exactly the message came back; a failed call and a short
// read both count as false.
bool Send(PortTally& from, PortTally& to, const std::string& message, std::ostream& out) {
  DWORD written = 0;
  if (!WriteFile(from.handle, message.data(), static_cast<DWORD>(message.size()), &written, nullptr)) {
    out << "  " << ErrorText("WriteFile") << "\n";
    return false;
  }
  from.sent += written;
  std::string received(message.size(), '\0');
  DWORD got = 0;
  if (!ReadFile(to.handle, &received[0], static_cast<DWORD>(received.size()), &got, nullptr)) {
    out << "  " << ErrorText("ReadFile") << "\n";
    return false;
  }
  // A read that times out still succeeds, with fewer bytes. Cutting the string to that length
  // makes the comparison fail and keeps padding zeros out of the printed text.
  received.resize(got);
  to.received += got;
  TakeErrors(from);
  TakeErrors(to);
  const bool intact = received == message;
  out << "  " << from.name << " -> " << to.name << ": sent " << written << " bytes, " << to.name << " received \""
      << received << "\"" << (intact ? "" : "  <-- differs") << "\n";
  return intact;
}

// The trailing space in "on " keeps the columns as wide as with "off".
const char* OnOff(bool on) { return on ? "on " : "off"; }

void ShowModemLines(PortTally& driver, PortTally& watcher, std::ostream& out) {
  struct Step {
    bool dtr;
    bool rts;
  };
  // One line changes from each step to the next, so a change on the watcher's side can be traced
  // to DTR or to RTS.
  constexpr Step kSteps[] = {{false, false}, {true, false}, {true, true}, {false, true}, {false, false}};
  out << "\nModem lines: " << driver.name << " drives DTR and RTS, " << watcher.name << " sees them through "
      << (&driver == &watcher ? "the loopback plug" : "the null-modem cable") << "\n";
  out << "  " << driver.name << " DTR RTS  |  " << watcher.name << " DSR CTS DCD\n";
  for (const Step& step : kSteps) {
    EscapeCommFunction(driver.handle, step.dtr ? SETDTR : CLRDTR);
    EscapeCommFunction(driver.handle, step.rts ? SETRTS : CLRRTS);
    // Starts at 0, so a status call that fails shows all lines as off.
    DWORD status = 0;
    GetCommModemStatus(watcher.handle, &status);
    out << "       " << OnOff(step.dtr) << " " << OnOff(step.rts) << "  |        " << OnOff(status & MS_DSR_ON) << " "
        << OnOff(status & MS_CTS_ON) << " " << OnOff(status & MS_RLSD_ON) << "\n";
  }
}

// The first two ports with models that a null-modem cable joins, or else
// the first with a loopback plug.
bool ChoosePorts(const std::vector<PortConfig>& ports, std::vector<std::string>* pair) {
  for (const PortConfig& port : ports) {
    if (port.model && port.line == LineKind::NullModem) {
      *pair = {port.name, port.peer};
      return true;
    }
  }
  // A second pass, so that a null-modem pair is preferred even when a loopback port comes earlier
  // in the list.
  for (const PortConfig& port : ports) {
    if (port.model && port.line == LineKind::Loopback) {
      *pair = {port.name};
      return true;
    }
  }
  return false;
}

std::string Describe(const std::vector<PortConfig>& ports) {
  // Indexed by the numeric value of LineKind, so the order must follow that enum, and a new kind
  // needs a text here.
  static const char* const kLines[] = {"unplugged", "a loopback plug", "a null-modem cable", "a pty", "a tcp listener",
                                       "a tcp connection"};
  std::string text;
  for (const PortConfig& port : ports) {
    if (!text.empty()) text += ", ";
    text += port.name + (port.model ? std::string(" (") + kLines[static_cast<int>(port.line)] + ")" : " (no model)");
  }
  return text;
}

}  // namespace

int RunDemo(const std::string& registryText, const std::string& sourceName, std::ostream& out) {
  out << "comhost demo on " << sourceName << "\n";
  std::string error;
  // The log callback keeps a reference to the output stream, which therefore has to outlive the
  // system.
  auto system = HostSystem::FromRegistryText(
      registryText, &error, [&out](const std::string& line) { out << "  host: " << line << "\n"; }, sourceName);
  if (system == nullptr) {
    out << "cannot build the host: " << error << "\n";
    return 1;
  }
  std::vector<std::string> pair;
  if (!ChoosePorts(system->Ports(), &pair)) {
    out << "cannot run the demonstration on " << sourceName
        << ": it needs two ports joined by a null-modem cable, or one port with a loopback plug; the file has "
        << Describe(system->Ports()) << "\n";
    return 1;
  }
  // One port with a loopback plug talks to itself.
  PortTally tallies[2];
  const std::size_t count = pair.size();
  for (std::size_t i = 0; i < count; ++i) {
    tallies[i].name = pair[i];
    // Widens the name character by character, which is right for ASCII names such as COM1. The
    // colon added below gives the device name form COM1:.
    const std::wstring name(pair[i].begin(), pair[i].end());
    tallies[i].handle =
        CreateFile((name + L":").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (tallies[i].handle == INVALID_HANDLE_VALUE) {
      out << tallies[i].name << ": " << ErrorText("CreateFile") << "\n";
      return 1;
    }
  }
  PortTally& first = tallies[0];
  // With one port count - 1 is 0, so second refers to the same tally as first.
  PortTally& second = tallies[count - 1];

  bool allIntact = true;
  for (const LineSetting& setting : kRounds) {
    out << "\n" << (count == 2 ? "Both ends" : first.name) << " at " << setting.label << "\n";
    for (std::size_t i = 0; i < count; ++i) {
      if (!Configure(tallies[i], setting, out)) return 1;
    }
    const std::string rate = std::to_string(setting.baudRate);
    // The &= operator does not short-circuit, so later messages are still sent after one has
    // differed.
    allIntact &= Send(first, second, "Hello " + second.name + ", this is " + first.name + " at " + rate + " baud.", out);
    if (count == 2) {
      allIntact &= Send(second, first, "Hello " + first.name + ", " + second.name + " answering at " + rate + " baud.",
                        out);
    }
  }

  ShowModemLines(first, second, out);

  out << "\nCounters, as the applications saw them\n";
  out << "  port  bytes sent  bytes received  line errors  overruns\n";
  for (std::size_t i = 0; i < count; ++i) {
    PortTally& port = tallies[i];
    // Collects errors that came up after the last message, for instance while the modem lines were
    // switched.
    TakeErrors(port);
    char errors[16] = "none";
    if (port.errorBits != 0) std::snprintf(errors, sizeof errors, "0x%02X", static_cast<unsigned>(port.errorBits));
    char row[128];
    std::snprintf(row, sizeof row, "  %-4s  %10lu  %14lu  %11s  %8lu\n", port.name.c_str(), port.sent, port.received, errors,
                  port.overruns);
    out << row;
  }
  for (std::size_t i = 0; i < count; ++i) CloseHandle(tallies[i].handle);
  out << "\n" << (allIntact ? "Every message arrived intact." : "Some messages did not arrive intact.") << "\n";
  return allIntact ? 0 : 1;
}

}  // namespace tools
