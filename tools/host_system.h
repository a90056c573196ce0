// The whole host, built from a registry file: the registry loaded, a fresh
// emulated PC with a 16550 model at each port's window and its line wired,
// the installable handler registered, and every port activated by a device
// manager that the application API then uses. One at a time per process:
// the registry and the machine are the process's.
//
// Teardown runs in reverse: the ports are deactivated (the driver's threads
// end), then the line endpoints and the models go.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/device_manager.h"
#include "devmgr/platform_notifications.h"
#include "devmgr/power_manager.h"
#include "machine/uart16550/uart16550_model.h"
#include "machine/qemu/qemu_uart.h"
#include "tools/host_config.h"

namespace tools {

class LineEndpoints;
class QemuPorts;

class HostSystem {
 public:
  // Receives each line the host logs (platform notifications among them).
  using LogSink = std::function<void(const std::string& line)>;

  // Null with *error when the file or its configuration is unusable or a
  // port could not be activated; *error is one line that starts with the
  // file's name (`sourceName` for a text) and names the key and the value.
  static std::unique_ptr<HostSystem> FromRegistryFile(const std::string& path, std::string* error,
                                                      LogSink log = nullptr);
  static std::unique_ptr<HostSystem> FromRegistryText(const std::string& text, std::string* error,
                                                      LogSink log = nullptr,
                                                      const std::string& sourceName = "registry text");
  ~HostSystem();
  HostSystem(const HostSystem&) = delete;
  HostSystem& operator=(const HostSystem&) = delete;

  devmgr::DeviceManager& Devices() { return *devices; }
  devmgr::PowerManager& Power() { return *power; }
  const std::vector<PortConfig>& Ports() const { return ports; }
  // The model behind the port (name with or without the colon); null when
  // the port has none.
  machine::uart16550::Uart16550Model* Model(const std::string& portName);
  // QEMU's 16550 behind the port ("Uart" "qemu"); null otherwise.
  machine::qemu::QemuUart* Qemu(const std::string& portName);
  // Where a pty or tcp line can be reached ("/dev/pts/5", "127.0.0.1:40123");
  // empty for the other lines.
  std::string LineAddress(const std::string& portName) const;
  // True when the port's driver loaded the installable interrupt handler at
  // activation: it runs the shared-interrupt variant.
  bool UsesInterruptHandler(const std::string& portName) const;
  // Platform notifications of event 9 seen since start.
  unsigned long CarrierNotifications() const;

 private:
  HostSystem() = default;
  bool Build(std::string* error);
  bool Activate(std::string* error);
  bool SharesItsIrq(const PortConfig& port) const;
  void Log(const std::string& line) const;
  std::string CarrierPort();

  LogSink log;
  std::vector<PortConfig> ports;
  std::vector<std::unique_ptr<machine::uart16550::Uart16550Model>> models;  // parallel to ports; null without a model
  std::vector<bool> handlerLoaded;                                          // parallel to ports
  std::unique_ptr<LineEndpoints> lines;
  std::unique_ptr<QemuPorts> qemuPorts;  // the ports QEMU's 16550 answers, and their lines
  std::unique_ptr<devmgr::PlatformNotifications> notifications;
  std::unique_ptr<devmgr::DeviceManager> devices;
  std::unique_ptr<devmgr::PowerManager> power;
  std::mutex carrierLock;
  std::vector<bool> carrierSeen;  // guarded by carrierLock: each port's DCD at the last notification
  std::shared_ptr<std::atomic<unsigned long>> carrierNotifications = std::make_shared<std::atomic<unsigned long>>(0);
};

}  // namespace tools
