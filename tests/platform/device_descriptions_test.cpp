/*
 * Checks how the kernel layer turns a device's registry key into the fixed-size I/O window and
 * interrupt records. The fixture gives each test an emptied registry with one bare device key,
 * opens that key and fills both records with 0xEE bytes behind a correct size field. A test then
 * plants values through the host side, reads them through the kernel side and compares the record
 * fields. Values are planted after the key is opened, so the reads have to see the registry's
 * current content.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/registry.h"
#include "platform/kernel.h"

namespace {

constexpr const char* kDevice = "Drivers\\BuiltIn\\Serial1";

class DeviceDescriptions : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearRegistry();
    host::CreateRegistryKey(kDevice);
    ASSERT_EQ(kernel::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Serial1", 0, 0, &key_), ERROR_SUCCESS);
    // The 0xEE fill makes a field that the read left out show up as garbage instead of a lucky
    // zero. cbSize comes after the memset, which would overwrite it.
    std::memset(&window_, 0xEE, sizeof window_);
    window_.cbSize = sizeof window_;
    std::memset(&isr_, 0xEE, sizeof isr_);
    isr_.cbSize = sizeof isr_;
  }
  void TearDown() override { kernel::CloseRegistryKey(key_); }

  HKEY key_ = nullptr;
  DDKWINDOWINFO window_;
  DDKISRINFO isr_;
};

TEST_F(DeviceDescriptions, IoWindowFromTheDeviceKey) {
  host::SetRegistryDword(kDevice, "IoBase", 0x2F8);
  host::SetRegistryDword(kDevice, "IoLen", 32);
  host::SetRegistryDword(kDevice, "BusNumber", 2);
  host::SetRegistryDword(kDevice, "InterfaceType", PCIBus);
  ASSERT_EQ(kernel::ReadIoWindowDescription(key_, &window_), 0u);
  EXPECT_EQ(window_.cbSize, 116u);
  EXPECT_EQ(window_.dwBusNumber, 2u);
  EXPECT_EQ(window_.dwInterfaceType, PCIBus);
  EXPECT_EQ(window_.dwNumIoWindows, 1u);
  EXPECT_EQ(window_.ioWindows[0].dwBase, 0x2F8u);
  EXPECT_EQ(window_.ioWindows[0].dwLen, 32u);
  EXPECT_EQ(window_.dwNumMemWindows, 0u);
}

TEST_F(DeviceDescriptions, IoWindowDefaults) {
  ASSERT_EQ(kernel::ReadIoWindowDescription(key_, &window_), 0u);
  EXPECT_EQ(window_.dwNumIoWindows, 0u) << "no IoBase, no window";
  EXPECT_EQ(window_.dwBusNumber, 0u);
  EXPECT_EQ(window_.dwInterfaceType, Isa);

  // The same record is read again, so the window count has to change from 0 to 1. IoLen is still
  // absent and the length falls back to 8.
  host::SetRegistryDword(kDevice, "IoBase", 0x3F8);
  ASSERT_EQ(kernel::ReadIoWindowDescription(key_, &window_), 0u);
  EXPECT_EQ(window_.dwNumIoWindows, 1u);
  EXPECT_EQ(window_.ioWindows[0].dwLen, 8u);
}

TEST_F(DeviceDescriptions, InterruptFromTheDeviceKey) {
  host::SetRegistryDword(kDevice, "Irq", 4);
  host::SetRegistryDword(kDevice, "SysIntr", 20);
  host::SetRegistryString(kDevice, "IsrDll", "isr16550.dll");
  host::SetRegistryString(kDevice, "IsrHandler", "ISRHandler");
  ASSERT_EQ(kernel::ReadInterruptDescription(key_, &isr_), 0u);
  EXPECT_EQ(isr_.cbSize, 268u);
  EXPECT_EQ(isr_.dwIrq, 4u);
  EXPECT_EQ(isr_.dwSysintr, 20u);
  EXPECT_EQ(std::u16string(isr_.szIsrDll), u"isr16550.dll");
  EXPECT_EQ(std::u16string(isr_.szIsrHandler), u"ISRHandler");
}

TEST_F(DeviceDescriptions, InterruptNeedsIrqAndSysIntrButNotTheHandler) {
  host::SetRegistryDword(kDevice, "Irq", 4);
  // Each half of the pair is tried alone, first Irq without SysIntr, then SysIntr without Irq.
  // Status 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(kernel::ReadInterruptDescription(key_, &isr_), 2u);
  host::SetRegistryDword(kDevice, "SysIntr", 20);
  host::DeleteRegistryValue(kDevice, "Irq");
  EXPECT_EQ(kernel::ReadInterruptDescription(key_, &isr_), 2u);

  host::SetRegistryDword(kDevice, "Irq", 4);
  ASSERT_EQ(kernel::ReadInterruptDescription(key_, &isr_), 0u);
  // Absent names must come back as empty strings, which means the read has to overwrite the 0xEE
  // fill.
  EXPECT_EQ(isr_.szIsrDll[0], u'\0');
  EXPECT_EQ(isr_.szIsrHandler[0], u'\0');
}

TEST_F(DeviceDescriptions, HandlerNameTooLongForTheRecordIsRefused) {
  host::SetRegistryDword(kDevice, "Irq", 4);
  host::SetRegistryDword(kDevice, "SysIntr", 20);
  // 63 characters and the terminator still fit; with 64 there is no room for the terminator and
  // the read is refused.
  host::SetRegistryString(kDevice, "IsrDll", std::string(63, 'a'));
  ASSERT_EQ(kernel::ReadInterruptDescription(key_, &isr_), 0u);
  EXPECT_EQ(std::u16string(isr_.szIsrDll).size(), 63u);
  host::SetRegistryString(kDevice, "IsrDll", std::string(64, 'a'));
  // The successful read above left 4 here, so the field is marked afresh to show whether the
  // failed read touches it.
  isr_.dwIrq = 0xEEEEEEEE;
  EXPECT_NE(kernel::ReadInterruptDescription(key_, &isr_), 0u);
  EXPECT_EQ(isr_.dwIrq, 0xEEEEEEEEu) << "a failed read writes nothing";
}

TEST_F(DeviceDescriptions, SizeMustBeExactAndKeyValid) {
  // 112 is 4 bytes too small and 272 is 4 bytes too large, so a bigger record is refused just like
  // a smaller one. Status 87 is ERROR_INVALID_PARAMETER.
  window_.cbSize = 112;
  EXPECT_EQ(kernel::ReadIoWindowDescription(key_, &window_), 87u);
  isr_.cbSize = 272;
  EXPECT_EQ(kernel::ReadInterruptDescription(key_, &isr_), 87u);
  EXPECT_EQ(kernel::ReadIoWindowDescription(key_, nullptr), 87u);
  EXPECT_EQ(kernel::ReadInterruptDescription(key_, nullptr), 87u);

  // With the right sizes restored, the null key is the only reason left for a refusal.
  window_.cbSize = sizeof window_;
  isr_.cbSize = sizeof isr_;
  EXPECT_NE(kernel::ReadIoWindowDescription(nullptr, &window_), 0u);
  EXPECT_NE(kernel::ReadInterruptDescription(nullptr, &isr_), 0u);
}

}  // namespace
