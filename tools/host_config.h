// What the host builds for each port the registry describes: the 16550 model
// at the port's I/O window and the line it is wired to. Read from the port's
// device key under Drivers\BuiltIn and from its host key Host\Ports\<name>
// (README.md lists every value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machine/uart16550/line_faults.h"
#include "machine/uart16550/wire.h"
#include "platform/types.h"

namespace tools {

enum class BusKind { Io, Memory };
enum class LineKind { None, Loopback, NullModem, Pty, Tcp, TcpConnect };
// "Paced" 0, 1, 2. One virtual port puts the whole process on virtual time
// (machine/clock.h), as does a program that chose it before building the
// host; the paced ports then follow that clock too.
enum class PortTime { Unpaced, Paced, Virtual };
// Whose 16550 answers at the window: ours, or QEMU's (a QEMU process per port).
enum class UartKind { Model, Qemu };

struct PortConfig {
  std::string deviceKey;  // e.g. Drivers\BuiltIn\Serial1
  std::string name;       // e.g. COM1 (no colon)
  BusKind bus = BusKind::Io;
  DWORD base = 0;
  DWORD length = 8;
  DWORD stride = 1;
  DWORD irq = 0;
  DWORD sysIntr = 0;
  bool model = true;      // false: "NoModel" 1, nothing is placed at the window
  UartKind uart = UartKind::Model;  // "Uart" "model" or "qemu"
  LineKind line = LineKind::None;
  std::string peer;       // null-modem: the other port's name
  PortTime time = PortTime::Paced;
  DWORD tcpPort = 0;      // tcp: 0 picks a free port; tcp-connect: the port dialled
  std::string tcpAddress = "127.0.0.1";  // tcp: the address listened on; tcp-connect: the one dialled
  std::string ptyLink;    // pty: a symbolic link made to the pty's name, if given
  // Faults of what reaches the receiver, and which outputs of the far end
  // (of the port itself on a plug) drive its inputs (line_fault_settings.h).
  machine::uart16550::LineFaults faults;
  machine::uart16550::LineMapping wiring = machine::uart16550::kNullModemLines;
  // Device-key values the host checks before the driver reads them.
  std::string prefix;
  DWORD index = 0;
  DWORD deviceArrayIndex = 0;
  DWORD interfaceType = 1;
  bool hasIoBase = false;
  bool hasIrq = false;
  bool hasSysIntr = false;
  bool hasDeviceArrayIndex = false;
  std::string isrDll;
  // Read by the driver alone; empty when absent.
  std::optional<DWORD> busNumber;
  std::optional<DWORD> waterMarker;
  std::optional<DWORD> priority256;
  std::optional<DWORD> intrDoneInIsr;
  // What values the driver takes mean here when that is not what they
  // seem to ask, and warnings: one line each, for the log.
  std::vector<std::string> notes;
};

// Registry names and values compare without regard to case.
std::string Lower(std::string text);
std::string Upper(std::string text);

// Every port under Drivers\BuiltIn (keys with "Prefix" and "Index"), in key
// order. False with *error when a value is unusable (one of the wrong type,
// an unknown "Bus", "Line" or "Uart", a "TcpAddress" that is no address, a
// null-modem peer that does not exist or does not name the port back, and
// every refusal of CheckPortConfigs). *error names the key and the value, as
// `[HKEY_LOCAL_MACHINE\key] "Name"=value: reason`. Each port's notes say
// what its unusual values mean (NotePortValues).
bool ReadPortConfigs(std::vector<PortConfig>* ports, std::string* error);

// Refuses what the host would otherwise run wrongly: no port at all, a port
// name taken twice, a port the driver cannot activate for a value we can
// name (a missing "IoBase", "Irq", "SysIntr" or "DeviceArrayIndex", a
// "SysIntr" of 0 or 0xFFFFFFFF, an "Irq" beyond the interrupt controller,
// the undefined "InterfaceType"), a "Priority256" that is no priority, a
// "RegStride" of 0, plain 16550s sharing an IRQ, a memory window that the
// driver would translate to an I/O port, two ports with one "PtyLink".
bool CheckPortConfigs(const std::vector<PortConfig>& ports, std::string* error);

// Adds to port->notes what its values mean where the driver takes a value
// that asks for what it cannot have ("WaterMarker" 0, an "Irq" the
// shared-interrupt variant refuses, "IntrDoneInISR" on the plain 16550 ...).
void NotePortValues(PortConfig* port);

// The one rule for a TCP address a line side listens on or dials, wherever
// it comes from: an IPv4 address, or "localhost" for 127.0.0.1. False for
// anything else.
bool ParseTcpAddress(const std::string& text, std::string* address);
// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackAddress(const std::string& address);

// Reads one key's values, each as the type it must have. A value of the
// other type is not taken for absent: it is the error (*error, as
// ValueError writes it), and the first one stays the error.
class TypedValues {
 public:
  TypedValues(std::string key, std::string* error) : key_(std::move(key)), error_(error) {}

  std::optional<DWORD> Dword(const char* name);
  std::optional<std::string> Text(const char* name);
  bool ok() const { return ok_; }

 private:
  bool Is(const char* name, DWORD wanted);

  const std::string key_;
  std::string* error_;
  bool ok_ = true;
};

// A text as a refusal shows it, quoted; a long one shortened.
std::string ShownText(const std::string& text);

// `[HKEY_LOCAL_MACHINE\key] "Name"=value: reason`, the form of every refusal.
std::string ValueError(const std::string& key, const std::string& name, const std::string& value,
                       const std::string& reason);
std::string DwordText(DWORD value);

}  // namespace tools
