/*
 * Builds a running PC from registry text and takes it down again. The text goes into the
 * process-wide registry, Build reads the ports from it, sets the clock, installs a fresh machine,
 * places a 16550 for each modelled port, wires the lines and creates the managers, and Activate
 * then starts the driver on each port. The vectors ports, models and handlerLoaded share one
 * index, so a port without a model or handler still gets an entry. The destructor undoes the work
 * in dependency order and also serves a Build that stopped halfway.
 */
#include "tools/host_system.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "devmgr/comm_api.h"
#include "devmgr/wide_names.h"
#include "isr/uart_isr.h"
#include "machine/clock.h"
#include "machine/machine.h"
#include "platform/host/host_machine.h"
#include "platform/host/registry.h"
#include "platform/host/resources.h"
#include "tools/line_endpoints.h"
#include "tools/scheduler_choice.h"
#include "tools/qemu_ports.h"

namespace tools {

namespace {

using machine::uart16550::TimeMode;
using machine::uart16550::Uart16550Model;

std::string Hex(DWORD value) {
  std::ostringstream text;
  text << "0x" << std::hex << std::uppercase << value;
  return text.str();
}

// The driver's and the device manager's last errors, as a user reads them.
std::string ErrorText(DWORD code) {
  static const struct {
    DWORD code;
    const char* text;
  } kKnown[] = {
      {static_cast<DWORD>(ERROR_FILE_NOT_FOUND), "a required value is missing"},
      {ERROR_INVALID_PARAMETER, "a value is out of range"},
      {ERROR_OPEN_FAILED, "the device did not start: its window, interrupt or a value it needs is unusable"},
  };
  for (const auto& known : kKnown) {
    // The number is kept beside the words, so the exact code is never lost.
    if (known.code == code) return known.text + std::string(", error ") + std::to_string(code);
  }
  return "error " + std::to_string(code);
}

// Brings a caller's spelling to the form PortConfig::name has: "com1:" becomes "COM1".
std::string PlainName(std::string name) {
  if (!name.empty() && name.back() == ':') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

std::unique_ptr<HostSystem> HostSystem::FromRegistryFile(const std::string& path, std::string* error, LogSink log) {
  std::string text;
  if (!host::ReadRegistryFile(path, &text, error)) return nullptr;
  return FromRegistryText(text, error, std::move(log), path);
}

// Replaces whatever the registry held before. If loading or building fails, the unique_ptr
// destroys the partly built system on return.
std::unique_ptr<HostSystem> HostSystem::FromRegistryText(const std::string& text, std::string* error, LogSink log,
                                                         const std::string& sourceName) {
  std::unique_ptr<HostSystem> system(new HostSystem);
  // The sink has to be in place before Build, which logs as it goes.
  system->log = std::move(log);
  host::ClearRegistry();
  // The parser's errors start with the source's name already.
  if (!host::LoadRegistryText(text, sourceName, error)) return nullptr;
  if (!system->Build(error)) {
    *error = sourceName + ": " + *error;
    return nullptr;
  }
  return system;
}

// Each step relies on the earlier ones. A false return leaves the finished part in the members for
// the destructor to release.
bool HostSystem::Build(std::string* error) {
  if (!ReadPortConfigs(&ports, error)) return false;
  if (!ApplySchedulerFromRegistry(error)) return false;
  for (const PortConfig& port : ports) {
    for (const std::string& note : port.notes) Log(note);
  }
  // A program may also have chosen virtual time itself (comhost --virtual-time).
  const bool virtualTime =
      std::any_of(ports.begin(), ports.end(), [](const PortConfig& port) { return port.time == PortTime::Virtual; });
  // Also looks at the current clock mode, since virtual time may be on although no port asks for
  // it.
  if (virtualTime || machine::CurrentClockMode() == machine::ClockMode::kVirtual) {
    for (const PortConfig& port : ports) {
      if (port.model && port.uart == UartKind::Qemu) {
        // Its chip keeps QEMU's own time, which the machine's clock cannot follow.
        *error = port.name + ": QEMU's 16550 runs in real time only, not on virtual time (\"Paced\" 2)";
        return false;
      }
    }
  }
  // Set after the refusal above, so a rejected setup does not change the clock mode, and before
  // the machine and its models are created.
  if (virtualTime) machine::SetClockMode(machine::ClockMode::kVirtual);
  machine::Machine& pc = host::InstallFreshMachine();
  if (!pc.Interrupts().StartError().empty()) {
    *error = "the machine's interrupts: " + pc.Interrupts().StartError();
    return false;
  }
  isr::RegisterUartHandler();
  qemuPorts = std::make_unique<QemuPorts>(pc);

  // Every mapping first: a refusal then comes before any QEMU is started.
  for (const PortConfig& port : ports) {
    // A "SysIntr" of 0 skips the mapping.
    if (port.sysIntr != 0 && !pc.Interrupts().MapSystemInterrupt(port.sysIntr, port.irq)) {
      *error = ValueError(port.deviceKey, "SysIntr", DwordText(port.sysIntr),
                          "cannot be mapped to IRQ " + std::to_string(port.irq) +
                              " (taken by another IRQ, or out of range)");
      return false;
    }
  }
  for (const PortConfig& port : ports) {
    if (!port.model) {
      // The null entry keeps models[i] belonging to ports[i]; Model, CarrierPort and the
      // destructor depend on that.
      models.push_back(nullptr);
      continue;
    }
    if (port.uart == UartKind::Qemu) {
      if (!qemuPorts->Place(port, error)) return false;
      models.push_back(nullptr);
      Log(port.name + ": QEMU's 16550 (process " + std::to_string(qemuPorts->Uart(port.name)->ProcessId()) +
          ") at " + Hex(port.base) + ", IRQ " + std::to_string(port.irq));
      continue;
    }
    Uart16550Model::Options options;
    options.regStride = port.stride;
    options.timeMode = port.time == PortTime::Unpaced ? TimeMode::kUnpaced : TimeMode::kPaced;
    // The range test guards the lookup: an IRQ at or beyond kIrqCount gives the model no interrupt
    // input.
    options.irq = port.irq < machine::InterruptController::kIrqCount ? pc.Interrupts().SharedInput(port.irq) : nullptr;
    auto model = std::make_unique<Uart16550Model>(options);
    if (!model->Ready()) {
      *error = port.name + ": its 16550 cannot run: " + model->StartError();
      return false;
    }
    machine::Bus& bus = port.bus == BusKind::Io ? pc.Io() : pc.Memory();
    // The bus gets a raw pointer while the model stays owned here. It joins models only after a
    // successful Attach, so the destructor never detaches a window that was refused.
    if (!bus.Attach(port.base, port.length, model.get())) {
      *error = ValueError(port.deviceKey, "IoBase", DwordText(port.base),
                          "no room for a 16550 there (" + std::to_string(port.length) + " bytes) on the " +
                              (port.bus == BusKind::Io ? "I/O-port" : "memory") + " bus");
      return false;
    }
    models.push_back(std::move(model));
    Log(port.name + ": 16550 at " + Hex(port.base) + " on the " + (port.bus == BusKind::Io ? "I/O-port" : "memory") +
        " bus, stride " + std::to_string(port.stride) + ", IRQ " + std::to_string(port.irq));
  }

  lines = std::make_unique<LineEndpoints>();
  lines->log = log;
  // Starts only when models is complete, because a null-modem cable needs the models at both ends.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const bool wired = qemuPorts->Wires(ports, i) ? qemuPorts->Wire(ports, models, i, error)
                                                  : lines->Wire(ports, models, i, error);
    if (!wired) return false;
    std::string address = lines->Address(ports[i].name);
    // A port is wired by one of the two, so if the line endpoints know no address, QEMU's ports
    // are asked.
    if (address.empty()) address = qemuPorts->Address(ports[i].name);
    if (!address.empty()) Log(ports[i].name + ": line reachable at " + address);
  }

  auto carrier = carrierNotifications;
  notifications = std::make_unique<devmgr::PlatformNotifications>(
      [this, carrier](DWORD event) {
        if (event == NOTIFICATION_EVENT_RS232_DETECTED) carrier->fetch_add(1);
        const std::string port = event == NOTIFICATION_EVENT_RS232_DETECTED ? CarrierPort() : std::string();
        Log((port.empty() ? std::string() : port + ": ") + "platform notification " + std::to_string(event) + ": " +
            devmgr::NotificationName(event));
      },
      nullptr);

  // Comes after models, lines and notifications, so the driver finds them in place when Activate
  // starts it. The power manager refers to the device manager and must be destroyed first.
  devices = std::make_unique<devmgr::DeviceManager>();
  power = std::make_unique<devmgr::PowerManager>(*devices);
  devmgr::SetCurrentDeviceManager(devices.get());
  return Activate(error);
}

bool HostSystem::Activate(std::string* error) {
  for (const PortConfig& port : ports) {
    // Activation does not say which driver variant came up, so the count of live handlers is
    // compared: a rise from 2 to 3 means this port loaded one.
    const long handlersBefore = host::LiveResources(host::ResourceKind::Handler);
    std::wstring name = devices->ActivateDevice(devmgr::Utf8ToWide(port.deviceKey).c_str());
    // Fetched straight after the failed call, before another call can replace the last error.
    const DWORD failure = name.empty() ? GetLastError() : 0;
    if (name.empty() && !port.model) {
      // Nothing answers at its window unless a test put something there.
      Log(port.name + " not activated (no model at its window; " + ErrorText(failure) + ")");
      // Pushed for a port that did not start too, to keep the index in step with ports.
      handlerLoaded.push_back(false);
      continue;
    }
    if (name.empty()) {
      *error = ValueError(port.deviceKey, "", "", "the port could not be activated (" + ErrorText(failure) + ")");
      return false;
    }
    const bool loaded = host::LiveResources(host::ResourceKind::Handler) > handlersBefore;
    handlerLoaded.push_back(loaded);
    // If COM1 and COM3 both use IRQ 4 and COM3 comes up without its handler, the build is refused
    // here.
    if (!loaded && SharesItsIrq(port)) {
      *error = ValueError(port.deviceKey, "IsrDll", "\"" + port.isrDll + "\"",
                          port.name + " shares IRQ " + std::to_string(port.irq) +
                              " but its installable handler did not load; a shared line needs it");
      return false;
    }
    Log(devmgr::WideToUtf8(name) + " active (" + port.deviceKey + "), " +
        (loaded ? "shared-interrupt 16550 with its installable handler" : "plain 16550"));
  }
  return true;
}

// The port must be an element of ports, not a copy: the loop skips it by address, and a copy would
// find its own original and report sharing.
bool HostSystem::SharesItsIrq(const PortConfig& port) const {
  if (!port.model) return false;
  for (const PortConfig& other : ports) {
    if (&other != &port && other.model && other.irq == port.irq) return true;
  }
  return false;
}

// Users go before what they use: power before devices, devices before lines, and the models last.
// Members a failed Build never set are null or empty, and resetting them does nothing.
HostSystem::~HostSystem() {
  // Clears the global pointer only while it still names this host's manager.
  if (devmgr::CurrentDeviceManager() == devices.get()) devmgr::SetCurrentDeviceManager(nullptr);
  power.reset();
  devices.reset();  // deactivates every port: the driver's threads end here
  notifications.reset();
  lines.reset();
  qemuPorts.reset();
  machine::Machine& pc = host::CurrentMachine();
  // Counts models, not ports, because a failed Build may have stopped before every port had an
  // entry.
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (models[i] == nullptr) continue;
    (ports[i].bus == BusKind::Io ? pc.Io() : pc.Memory()).Detach(ports[i].base);
  }
  // Waits for the Detach calls, since until then the buses still hold pointers to the models.
  models.clear();
}

// Null for an unknown name, and also for a port without a model or with QEMU's 16550. The pointer
// stays owned by this object.
Uart16550Model* HostSystem::Model(const std::string& portName) {
  const std::string name = PlainName(portName);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (ports[i].name == name) return models[i].get();
  }
  return nullptr;
}

machine::qemu::QemuUart* HostSystem::Qemu(const std::string& portName) {
  return qemuPorts != nullptr ? qemuPorts->Uart(PlainName(portName)) : nullptr;
}

std::string HostSystem::LineAddress(const std::string& portName) const {
  const std::string name = PlainName(portName);
  const std::string address = lines != nullptr ? lines->Address(name) : std::string();
  // Empty when neither side has an address for the port.
  return address.empty() && qemuPorts != nullptr ? qemuPorts->Address(name) : address;
}

bool HostSystem::UsesInterruptHandler(const std::string& portName) const {
  const std::string name = PlainName(portName);
  // The second bound matters while Activate is still running, when handlerLoaded is shorter than
  // ports.
  for (std::size_t i = 0; i < ports.size() && i < handlerLoaded.size(); ++i) {
    if (ports[i].name == name) return handlerLoaded[i];
  }
  return false;
}

unsigned long HostSystem::CarrierNotifications() const { return carrierNotifications->load(); }

// The notification carries no port: it is the port whose carrier came on
// since the last one (the one port with carrier, failing that).
std::string HostSystem::CarrierPort() {
  // Guards carrierSeen, which each call both compares against and updates.
  std::lock_guard<std::mutex> hold(carrierLock);
  // On the first call every port counts as without carrier, so one that already has it is taken as
  // just risen.
  if (carrierSeen.size() != ports.size()) carrierSeen.assign(ports.size(), false);
  std::vector<std::string> rose;
  std::vector<std::string> on;
  for (std::size_t i = 0; i < ports.size() && i < models.size(); ++i) {
    // Ports with QEMU's 16550 or none have no model to look at, so they are never named here.
    if (models[i] == nullptr) continue;
    const bool carrier = (models[i]->Peek().msr & machine::uart16550::Msr::kDcd) != 0;
    if (carrier) on.push_back(ports[i].name);
    if (carrier && !carrierSeen[i]) rose.push_back(ports[i].name);
    carrierSeen[i] = carrier;
  }
  // If COM2 already had carrier and COM1 now gains it, rose holds COM1 alone and that is the
  // answer. Two ports rising together are ambiguous and give an empty name.
  if (rose.size() == 1) return rose[0];
  if (rose.empty() && on.size() == 1) return on[0];
  return "";
}

void HostSystem::Log(const std::string& line) const {
  // Without a sink the line is dropped; calling an empty std::function would throw.
  if (log) log(line);
}

}  // namespace tools
