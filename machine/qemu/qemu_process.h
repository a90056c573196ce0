// One QEMU process standing in for a bare 16550: the PC machine with a
// firmware that only halts (so nothing but us touches its COM1), COM1's
// backend a telnet-mode unix socket, and the qtest protocol on another.
//
// The process lives no longer than ours: it is killed when the thread that
// started it ends (so start it from one that outlives it, the main thread in
// comhost), and its files (both sockets, the firmware image, its stderr) are
// unlinked as soon as QEMU holds them, so a killed comhost leaves nothing in
// the temporary folder ($TMPDIR, else /tmp). A folder left by a run killed
// while QEMU was starting is removed by the next start.
//
// Stopping sends SIGTERM and reaps the process; SIGKILL follows only if it
// has not ended within kTermBound, and that is logged (machine_log.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace machine::qemu {

class QemuProcess {
 public:
  // Null with a one-line *error (naming the executable or the file, and
  // QEMU's own last word on its stderr) when QEMU cannot be started or its
  // sockets cannot be reached.
  static std::unique_ptr<QemuProcess> Start(const std::string& executable, std::string* error);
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
  static constexpr auto kTermBound = std::chrono::seconds(2);

 private:
  QemuProcess() = default;
  bool MakeFolder(std::string* error);
  bool Spawn(const std::string& executable, std::string* error);
  bool ConnectWithin(const std::string& path, int seconds, int* fd, std::string* error);
  bool ReadTelnetGreeting(int fd, std::string* error);
  std::string Failure(const std::string& what) const;
  void RemoveFolder();
  void Stop();

  std::string dir_;
  pid_t pid_ = -1;
  int qtestFd_ = -1;
  int serialFd_ = -1;
  int logFd_ = -1;  // QEMU's stderr, read back when it fails to start
};

}  // namespace machine::qemu
