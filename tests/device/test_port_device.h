// A concrete PortDevice whose UART operations record their calls and answer
// as the test scripts: refused line settings, the modem lines.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "driver/device/port_device.h"

// Recording and answering are separate: the scripted sets change only a return value, so a refused
// setting still appears in the list. The using-declarations make base class members public for the
// tests. A test may script and read on its own thread while a reporter thread is inside the
// device, which is why the list is locked and modemLines is atomic.
class TestPortDevice : public PortDevice {
 public:
  TestPortDevice(LPCWSTR activePath, PortContext* core, HwBinding* binding = nullptr)
      : PortDevice(activePath, core, binding) {}
  // The reporter thread calls into this object, so it has to end while the overrides, the mutex
  // and the list still exist. When the base destructor runs they are already gone.
  ~TestPortDevice() override { StopResumeReporter(); }

  using PortDevice::busHandle;
  using PortDevice::irMode;
  using PortDevice::isOpen;
  using PortDevice::lineErrors;
  using PortDevice::pendingIntr;
  using PortDevice::powerArbiter;
  using PortDevice::powerByRequest;
  using PortDevice::powerCaps;
  using PortDevice::powerClaim;
  using PortDevice::powerState;
  using PortDevice::resumed;
  using PortDevice::resumeReporter;
  using PortDevice::rxBufferSize;
  using PortDevice::threadPriority;
  using PortDevice::wiredMode;

  // Script.
  std::atomic<DWORD> modemLines{0};
  // A value in one of these four sets makes its Program call answer FALSE; an empty set accepts
  // everything.
  std::set<DWORD> refusedRates;
  std::set<int> refusedByteSizes;
  std::set<int> refusedParities;
  std::set<int> refusedStopBits;

  // Returns a copy, so the caller can compare it without the lock while calls are still being
  // added.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex);
    calls.clear();
  }

  void SaveHardwareState() override { Record("SaveHardwareState"); }
  void RestoreHardwareState() override { Record("RestoreHardwareState"); }
  BOOL ArmTransmit(BOOL init) override { return Record("ArmTransmit", init); }
  void FillTransmitter(const BYTE*, DWORD* count) override {
    Record("FillTransmitter");
    if (count != nullptr) *count = 0;
  }
  BOOL SendByteNow(BYTE byte) override {
    Record("SendByteNow", byte);
    return TRUE;
  }
  BOOL SetTxEmptyInterrupt(BOOL enable) override { return Record("SetTxEmptyInterrupt", enable); }
  void FlushTransmitter() override { Record("FlushTransmitter"); }
  BOOL ArmReceive(BOOL init) override { return Record("ArmReceive", init); }
  DWORD DrainReceiver(BYTE*, DWORD* count) override {
    Record("DrainReceiver");
    if (count != nullptr) *count = 0;
    return 0;
  }
  void FlushReceiver() override { Record("FlushReceiver"); }
  BOOL ArmModem(BOOL init) override { return Record("ArmModem", init); }
  void HandleModemChange() override { Record("HandleModemChange"); }
  // Not recorded, so tests that compare whole call lists need not know how often the lines are
  // read.
  DWORD ReadModemLines() override { return modemLines.load(); }
  void DriveDtr(BOOL on) override { Record("DriveDtr", on); }
  void DriveRts(BOOL on) override { Record("DriveRts", on); }
  BOOL ArmLineStatus(BOOL init) override { return Record("ArmLineStatus", init); }
  BYTE HandleLineStatus() override {
    Record("HandleLineStatus");
    return 0;
  }
  void DriveBreak(BOOL on) override { Record("DriveBreak", on); }
  BOOL ProgramBaudRate(DWORD rate, BOOL infrared) override {
    Record("ProgramBaudRate", rate, infrared);
    return refusedRates.count(rate) == 0 ? TRUE : FALSE;
  }
  BOOL ProgramByteSize(BYTE size) override {
    Record("ProgramByteSize", size);
    return refusedByteSizes.count(size) == 0 ? TRUE : FALSE;
  }
  BOOL ProgramParity(BYTE parity) override {
    Record("ProgramParity", parity);
    return refusedParities.count(parity) == 0 ? TRUE : FALSE;
  }
  BOOL ProgramStopBits(BYTE stopBits) override {
    Record("ProgramStopBits", stopBits);
    return refusedStopBits.count(stopBits) == 0 ? TRUE : FALSE;
  }

 private:
  // The one place that adds to the list. The overloads below build their text first and call this
  // one without holding the lock, since a std::mutex must not be locked twice by one thread. The
  // name is copied into the list, so a temporary string will do.
  BOOL Record(const char* name) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(name);
    return TRUE;
  }
  // BOOL and BYTE arguments arrive as numbers: ArmModem(TRUE) gives "ArmModem(1)", and byte 0x41
  // gives "SendByteNow(65)".
  BOOL Record(const char* name, DWORD a) { return Record((std::string(name) + "(" + std::to_string(a) + ")").c_str()); }
  BOOL Record(const char* name, DWORD a, DWORD b) {
    return Record((std::string(name) + "(" + std::to_string(a) + "," + std::to_string(b) + ")").c_str());
  }

  std::mutex mutex;
  std::vector<std::string> calls;  // guarded by mutex
};
