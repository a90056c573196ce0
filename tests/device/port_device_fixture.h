// A test port device on the host platform, with the core stand-in as its
// serial core and a registry describing its port.
#pragma once

#include <memory>
#include <string>

#include "platform/host/devkit_hooks.h"
#include "platform/host/host_kernel.h"
#include "tests/device/core_stand_in.h"
#include "tests/device/device_test_support.h"
#include "tests/device/test_port_device.h"

class PortDeviceTest : public ResourceCheckedTest {
 protected:
  void SetUp() override {
    // The registry and the hooks are put in place before the base class counts resources, so
    // whatever they hold belongs to the baseline.
    LoadPortRegistry(DeviceValues());
    host::ResetDevkitHooks();
    ResourceCheckedTest::SetUp();
  }
  void ReleaseTestObjects() override {
    // Comes first, since a thread still held inside a dispatch could not finish while the device
    // is being destroyed.
    core.ReleaseDispatches();
    device.reset();
    host::ResetDevkitHooks();
  }
  virtual std::string DeviceValues() { return ""; }

  TestPortDevice& Make(LPCWSTR activePath = kActivePath) {
    device = std::make_unique<TestPortDevice>(activePath, core.Port());
    core.Attach(device.get());
    return *device;
  }
  TestPortDevice& MakeSetUp() {
    Make();
    EXPECT_TRUE(device->Setup());
    return *device;
  }
  TestPortDevice& MakeOpen() {
    MakeSetUp();
    EXPECT_TRUE(device->OpenDevice());
    // Drops the operations of setup and open, so tests see just their own.
    device->ClearCalls();
    return *device;
  }

  bool AwaitDispatchesFinished(int n) { return core.AwaitDispatchesFinished(n); }

  // Declared before the device, so it is destroyed after it.
  CoreStandIn core;
  std::unique_ptr<TestPortDevice> device;
};

using Calls = std::vector<std::string>;
