// One QEMU process standing in for a bare 16550: the PC machine with a
// firmware that only halts (so nothing but us touches its COM1), COM1's
// backend a telnet-mode unix socket, and the qtest protocol on another. Both
// sockets and the firmware image live in a private temporary folder.
//
// The process is ended by its own process id (SIGTERM, then SIGKILL if it
// lingers) and reaped in the destructor.
#pragma once

#include <sys/types.h>

#include <string>

namespace machine::qemu {

class QemuProcess {
 public:
  // Throws std::runtime_error with a one-line reason when QEMU cannot be
  // started or its sockets cannot be reached.
  explicit QemuProcess(const std::string& executable);
  ~QemuProcess();
  QemuProcess(const QemuProcess&) = delete;
  QemuProcess& operator=(const QemuProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // The connected sockets, handed over once (-1 afterwards); the telnet
  // greeting on the serial socket has been read already.
  int TakeQtestSocket();
  int TakeSerialSocket();

  // QEMU's COM1 as its machine places it.
  static constexpr unsigned kComBase = 0x3F8;
  static constexpr unsigned kComIrq = 4;

 private:
  void Spawn(const std::string& executable);
  int ConnectWithin(const std::string& path, int seconds);
  void ReadTelnetGreeting(int fd);
  std::string Failure(const std::string& what) const;
  void Stop();

  std::string dir_;
  pid_t pid_ = -1;
  int qtestFd_ = -1;
  int serialFd_ = -1;
};

}  // namespace machine::qemu
