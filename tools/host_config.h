// What the host builds for each port the registry describes: the 16550 model
// at the port's I/O window and the line it is wired to. Read from the port's
// device key under Drivers\BuiltIn and from its host key Host\Ports\<name>
// (README.md lists every value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace tools {

enum class BusKind { Io, Memory };
enum class LineKind { None, Loopback, NullModem, Pty, Tcp, TcpConnect };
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
  bool paced = true;
  DWORD tcpPort = 0;      // tcp: 0 picks a free port; tcp-connect: the port dialled
  std::string tcpAddress = "127.0.0.1";  // tcp: the address listened on; tcp-connect: the one dialled
  std::string ptyLink;    // pty: a symbolic link made to the pty's name, if given
  // Device-key values the host checks before the driver reads them.
  std::string prefix;
  DWORD index = 0;
  DWORD deviceArrayIndex = 0;
  DWORD interfaceType = 1;
  bool hasIoBase = false;
  std::string isrDll;
};

// Registry names and values compare without regard to case.
std::string Lower(std::string text);
std::string Upper(std::string text);

// Every port under Drivers\BuiltIn (keys with "Prefix" and "Index"), in key
// order. False with *error when a value is unusable (an unknown "Bus",
// "Line" or "Uart", a null-modem peer that does not exist, and every
// refusal of CheckPortConfigs). *error names the key and the value, as
// `[HKEY_LOCAL_MACHINE\key] "Name"=value: reason`.
bool ReadPortConfigs(std::vector<PortConfig>* ports, std::string* error);

// Refuses what the host would otherwise run wrongly: no port at all, a port
// name taken twice, a port the driver cannot activate for a value we can
// name, a "RegStride" of 0, plain 16550s sharing an IRQ, a memory window that
// the driver would translate to an I/O port, two ports with one "PtyLink".
bool CheckPortConfigs(const std::vector<PortConfig>& ports, std::string* error);

// `[HKEY_LOCAL_MACHINE\key] "Name"=value: reason`, the form of every refusal.
std::string ValueError(const std::string& key, const std::string& name, const std::string& value,
                       const std::string& reason);
std::string DwordText(DWORD value);

}  // namespace tools
