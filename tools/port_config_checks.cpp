// The refusals of configurations the host would otherwise accept and run
// wrongly. Each names the key and the value that must change.
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/host_config.h"

namespace tools {

namespace {

constexpr char kBuiltIn[] = "Drivers\\BuiltIn";
constexpr DWORD kHighestIndex = 9;
constexpr DWORD kRegisterCount = 8;
constexpr DWORD kInternalInterface = 0;
constexpr DWORD kHighestIrq = 255;            // the machine's interrupt controller has 256 lines
constexpr DWORD kPcIrqLines = 16;             // a PC's two interrupt controllers
constexpr DWORD kHighestVariantIrq = 254;     // the shared-interrupt variant takes 1 to 254
constexpr DWORD kNoSysIntr = 0;               // answers "handled, nothing to signal"
constexpr DWORD kChainSysIntr = 0xFFFFFFFFu;  // answers "not mine, ask the next handler"
constexpr DWORD kHighestPriority = 255;

// Refusals of the host's own values, such as "Uart" and "PtyLink", name this key; those of the
// driver's values name the port's deviceKey.
std::string HostKey(const PortConfig& port) { return "Host\\Ports\\" + port.name; }

// Takes the lowest digit first and inserts each at the front: 0x3F8 grows as 8, F8, 3F8. The loop
// runs at least once, so zero gives 0x0.
std::string Hex(DWORD value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + text;
}

bool IsPrefix(const std::string& prefix) {
  if (prefix.size() != 3) return false;
  for (char c : prefix) {
    // The cast matters because isalpha is undefined for a negative char.
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Windows are half open, so 0x2F8 with length 8 ends at 0x300 and does not touch a window that
// starts there. The ends are 64-bit because a window at the top of the address space, such as
// 0xFFFFFFF8 with length 8, would wrap to 0 in 32 bits.
bool Overlap(const PortConfig& a, const PortConfig& b) {
  const std::uint64_t aEnd = std::uint64_t{a.base} + a.length;
  const std::uint64_t bEnd = std::uint64_t{b.base} + b.length;
  return a.base < bEnd && b.base < aEnd;
}

// Asked for the shared-interrupt variant: "DeviceArrayIndex" 0 and an
// installable handler.
bool AsksForTheVariant(const PortConfig& port) { return port.deviceArrayIndex == 0 && !port.isrDll.empty(); }

// The variant's set-up also refuses an IRQ it cannot hand to the handler;
// the port then runs the plain 16550.
bool RunsTheVariant(const PortConfig& port) {
  // With the handler asked for, IRQ 4 runs the variant, while 0 and 255 fall back to the plain
  // 16550.
  return AsksForTheVariant(port) && port.irq >= 1 && port.irq <= kHighestVariantIrq;
}

// Expects a level that TriggerLevel returned. The raised wording does not appear for level 1,
// which a raised marker cannot give.
std::string WaterMarkerMeaning(DWORD level, bool raised) {
  if (level == 1) return "the receive FIFO interrupts at every byte (trigger level 1)";
  return std::string(raised ? "the shared-interrupt variant raises it to 4: " : "") +
         "the receive FIFO interrupts at " + std::to_string(level) + " bytes" +
         (level == 14 ? " (the highest trigger level)" : "");
}

// The trigger level the driver programs for a "WaterMarker": the highest of
// 1, 4, 8 and 14 that is not above it.
DWORD TriggerLevel(DWORD waterMarker) {
  // Tried from the highest down, so the first level that fits is the answer: 20 gives 14, 10 gives
  // 8, and 0 to 3 fall through to 1.
  for (DWORD level : {14u, 8u, 4u}) {
    if (waterMarker >= level) return level;
  }
  return 1;
}

// Checks one port by itself and stops at the first refusal, so *error holds a single reason.
// Prefix, index and priority are checked for each port, the rest only where a model sits at the
// window. Each "has" flag is tested before its value, so a missing value is reported as missing
// and not as a bad number.
bool CheckDeviceKey(const PortConfig& port, std::string* error) {
  if (!IsPrefix(port.prefix)) {
    *error = ValueError(port.deviceKey, "Prefix", "\"" + port.prefix + "\"", "a prefix is three letters, such as \"COM\"");
    return false;
  }
  if (port.index > kHighestIndex) {
    *error = ValueError(port.deviceKey, "Index", DwordText(port.index), "a port index is 0 to 9");
    return false;
  }
  // A missing priority passes; only one that is given is held to the range.
  if (port.priority256 && *port.priority256 > kHighestPriority) {
    *error = ValueError(port.deviceKey, "Priority256", DwordText(*port.priority256),
                        "a thread priority is 0 (most urgent) to 255; the driver could not give it to the port's "
                        "interrupt thread");
    return false;
  }
  if (!port.model) return true;  // nothing is placed at the window: the host tolerates its failure
  if (!port.hasIoBase) {
    *error = ValueError(port.deviceKey, "IoBase", "", "missing; the port's register window needs a base");
    return false;
  }
  if (!port.hasDeviceArrayIndex) {
    *error = ValueError(port.deviceKey, "DeviceArrayIndex", "",
                        "missing; the driver starts no port without it (0: the shared-interrupt variant, any other: "
                        "the plain 16550)");
    return false;
  }
  if (!port.hasIrq) {
    *error = ValueError(port.deviceKey, "Irq", "", "missing; the port's interrupt description needs the line it drives");
    return false;
  }
  // IRQ 0 passes here. Whether the line suits the shared-interrupt variant is settled in
  // CheckSharedLines and NotePortValues.
  if (port.irq > kHighestIrq) {
    *error = ValueError(port.deviceKey, "Irq", DwordText(port.irq),
                        "the machine's interrupt controller has lines 0 to 255");
    return false;
  }
  if (!port.hasSysIntr) {
    *error = ValueError(port.deviceKey, "SysIntr", "",
                        "missing; the port's interrupt description needs the system interrupt the driver waits on");
    return false;
  }
  if (port.sysIntr == kNoSysIntr || port.sysIntr == kChainSysIntr) {
    *error = ValueError(port.deviceKey, "SysIntr", DwordText(port.sysIntr),
                        "not a system interrupt (0 and 0xFFFFFFFF are answers of a handler); the driver would not "
                        "start");
    return false;
  }
  if (port.interfaceType == InterfaceTypeUndefined) {
    *error = ValueError(port.deviceKey, "InterfaceType", DwordText(port.interfaceType),
                        "the undefined interface type: no bus address translates with it, the driver would not "
                        "start");
    return false;
  }
  // Must come before the length check, which with a stride of 0 would ask for 0 bytes and accept
  // any window.
  if (port.stride == 0) {
    *error = ValueError(port.deviceKey, "RegStride", DwordText(port.stride),
                        "the registers must be at least one byte apart");
    return false;
  }
  // A stride of 4 needs 32 bytes. The product is taken in 64 bits, since 8 times 0x20000000 would
  // be 0 in 32 bits and let a window of any length pass.
  if (std::uint64_t{port.length} < std::uint64_t{kRegisterCount} * port.stride) {
    *error = ValueError(port.deviceKey, "IoLen", DwordText(port.length),
                        "the window must hold the 8 registers, at least 8 x \"RegStride\" (" +
                            DwordText(port.stride) + ") bytes");
    return false;
  }
  return true;
}

// Groups the modelled ports by IRQ; a port alone on its line may run either driver variant. The
// map is ordered, so with several conflicts the lowest IRQ is reported, and within it the first
// port that does not run the variant.
bool CheckSharedLines(const std::vector<PortConfig>& ports, std::string* error) {
  std::map<DWORD, std::vector<const PortConfig*>> byIrq;
  for (const PortConfig& port : ports) {
    if (port.model) byIrq[port.irq].push_back(&port);
  }
  for (const auto& [irq, sharing] : byIrq) {
    if (sharing.size() < 2) continue;
    for (const PortConfig* port : sharing) {
      if (RunsTheVariant(*port)) continue;
      // Names a port other than the one at fault: the second for the first in the group, the first
      // for the rest. The size check above guarantees two.
      const PortConfig* other = sharing[0] == port ? sharing[1] : sharing[0];
      const std::string reason = port->name + " shares IRQ " + std::to_string(irq) + " with " + other->name +
                                 "; a shared line needs the shared-interrupt 16550 (\"DeviceArrayIndex\" 0 and an "
                                 "\"IsrDll\") on every port of it";
      // Picks the value that has to change. A port that asked for the variant and still does not
      // run it has an IRQ out of its range; otherwise a nonzero "DeviceArrayIndex" rules it out;
      // what remains is index 0 with no handler, so "IsrDll" is missing. The branches rely on this
      // order.
      if (AsksForTheVariant(*port)) {
        *error = ValueError(port->deviceKey, "Irq", DwordText(port->irq),
                            reason + ", and the variant takes \"Irq\" 1 to 254 only");
      } else if (port->deviceArrayIndex != 0) {
        *error = ValueError(port->deviceKey, "DeviceArrayIndex", DwordText(port->deviceArrayIndex), reason);
      } else {
        *error = ValueError(port->deviceKey, "IsrDll", "", "missing; " + reason);
      }
      return false;
    }
  }
  return true;
}

// The driver asks for an I/O port; the host answers memory where only memory
// claims the address, and where both do, only for the Internal interface.
bool CheckWindowsAcrossBuses(const std::vector<PortConfig>& ports, std::string* error) {
  for (const PortConfig& memory : ports) {
    // With the Internal interface the driver reaches the memory window even where an I/O window
    // has the same address, so such a port needs no comparison.
    if (!memory.model || memory.bus != BusKind::Memory || memory.interfaceType == kInternalInterface) continue;
    for (const PortConfig& io : ports) {
      // Example: a memory port at 0x3F8 with "InterfaceType" 1 is refused when an I/O port also
      // covers 0x3F8. The refusal names the memory port's key, where setting 0 resolves it.
      if (!io.model || io.bus != BusKind::Io || !Overlap(memory, io)) continue;
      *error = ValueError(memory.deviceKey, "InterfaceType", DwordText(memory.interfaceType),
                          memory.name + "'s memory window at " + Hex(memory.base) + " is also " + io.name +
                              "'s I/O-port window; the driver reaches the memory one only with \"InterfaceType\" 0 "
                              "(Internal)");
      return false;
    }
  }
  return true;
}

}  // namespace

// Refuses nothing: it appends remarks on values that are accepted but act differently from what
// they suggest. Running it twice on the same port would append each remark twice.
void NotePortValues(PortConfig* port) {
  // Borrows the layout of the refusals, so a note names key and value in the same way and differs
  // by its leading "note: ".
  auto note = [port](const char* name, DWORD value, const std::string& meaning) {
    port->notes.push_back("note: " + ValueError(port->deviceKey, name, DwordText(value), port->name + ": " + meaning));
  };
  const bool variant = RunsTheVariant(*port);
  // 1, 4, 8 and 14 are the levels, as documented with the variant's "at
  // least 4"; any other value is taken for one of them.
  if (port->waterMarker && TriggerLevel(*port->waterMarker) != *port->waterMarker) {
    // A marker of 2 is described as level 4 under the variant and as level 1 on the plain 16550.
    // Markers that equal a level, 1 included, do not get this far.
    const bool raised = variant && *port->waterMarker < 4;
    note("WaterMarker", *port->waterMarker,
         WaterMarkerMeaning(TriggerLevel(raised ? 4 : *port->waterMarker), raised));
  }
  // The undefined type gets no note because CheckDeviceKey refuses it on a modelled port.
  if (port->interfaceType != kInternalInterface && port->interfaceType != Isa && port->interfaceType != PCIBus &&
      port->interfaceType != InterfaceTypeUndefined) {
    note("InterfaceType", port->interfaceType,
         "not a bus type the host tells apart (0 Internal, 1 ISA, 5 PCI): its one flat bus translates the window "
         "as for ISA");
  }
  // Bus 0 is the one bus there is, so neither it nor a missing number is worth a note.
  if (port->busNumber && *port->busNumber != 0) {
    note("BusNumber", *port->busNumber,
         "the host's PC has one bus: the driver hands the number to the address translation, which does not use it");
  }
  // The remaining notes are about the interrupt line and how it is acknowledged, which mean
  // nothing with no model to drive the line.
  if (!port->model) return;
  // Tested before the note on high lines, so a port gets at most one note about its IRQ: 255 on an
  // I/O port with a handler meets both conditions, and losing the variant is the one reported.
  if (AsksForTheVariant(*port) && !variant) {
    note("Irq", port->irq,
         "the shared-interrupt variant takes \"Irq\" 1 to 254 only: the port runs the plain 16550");
  } else if (port->bus == BusKind::Io && port->irq >= kPcIrqLines && port->irq <= kHighestIrq) {
    note("Irq", port->irq,
         "beyond a PC's 16 interrupt lines (0 to 15); the machine's controller has 256, so the line works here");
  }
  // Zero is left unremarked, as is the value on a port that runs the variant, which reads it.
  if (port->intrDoneInIsr && *port->intrDoneInIsr != 0 && !variant) {
    note("IntrDoneInISR", *port->intrDoneInIsr,
         "only the shared-interrupt variant reads it; the plain 16550 acknowledges each interrupt in its interrupt "
         "thread");
  }
}

// The cable to a QEMU port is driven from our model's side; refused here,
// before any QEMU is started.
bool CheckQemuCables(const std::vector<PortConfig>& ports, std::string* error) {
  for (const PortConfig& port : ports) {
    if (!port.model || port.uart != UartKind::Qemu || port.line != LineKind::NullModem) continue;
    for (const PortConfig& peer : ports) {
      // The peer's key is the one named: if COM1 and COM2 are both QEMU ports cabled together and
      // COM1 comes first, the error asks for a change to COM2. A peer name that matches no port is
      // not reported here.
      if (peer.name == port.peer && peer.uart == UartKind::Qemu) {
        *error = ValueError(HostKey(peer), "Uart", "\"qemu\"",
                            peer.name + " is the null-modem peer of " + port.name +
                                ", which is QEMU's 16550: one end of the cable must be our model (\"Uart\" \"model\")");
        return false;
      }
    }
  }
  return true;
}

// Runs in two stages: each port by itself together with its name and link, then the checks that
// compare ports. The second stage can therefore count on modelled ports having a valid IRQ, stride
// and window length. The first failure ends the run and leaves its reason in *error.
bool CheckPortConfigs(const std::vector<PortConfig>& ports, std::string* error) {
  if (ports.empty()) {
    *error = ValueError(kBuiltIn, "", "", "no port: no key below has a \"Prefix\" and an \"Index\"");
    return false;
  }
  // Both maps point into the ports vector, which must not change while they are in use.
  std::map<std::string, const PortConfig*> names;
  std::map<std::string, const PortConfig*> links;
  for (const PortConfig& port : ports) {
    if (!CheckDeviceKey(port, error)) return false;
    // emplace keeps the existing entry when the name is taken, so the refusal names the later
    // port's key and points to the earlier one.
    auto [named, fresh] = names.emplace(port.name, &port);
    if (!fresh) {
      *error = ValueError(port.deviceKey, "Index", DwordText(port.index),
                          port.name + " is already the port of [HKEY_LOCAL_MACHINE\\" + named->second->deviceKey + "]");
      return false;
    }
    // The link path matters only for a pty line. Two ports with one path have to be stopped here,
    // because LineEndpoints::Link replaces any link that leads to a pseudo-terminal, and the
    // second port would silently take over the first one's.
    if (port.line == LineKind::Pty && !port.ptyLink.empty()) {
      auto [linked, unique] = links.emplace(port.ptyLink, &port);
      if (!unique) {
        *error = ValueError(HostKey(port), "PtyLink", "\"" + port.ptyLink + "\"",
                            "already the link of " + linked->second->name + "'s pseudo-terminal");
        return false;
      }
    }
  }
  // The && stops at the first check that fails, so a later one cannot overwrite *error.
  return CheckSharedLines(ports, error) && CheckWindowsAcrossBuses(ports, error) && CheckQemuCables(ports, error);
}

}  // namespace tools
