/*
 * Exercises DeviceKey against a registry loaded from text before each test. A single path is an
 * active key, whose "Key" value leads on to the device key; a root with a subkey is opened
 * directly. Values are then read back raw or as filled window and interrupt descriptions, where 0
 * means success and 1 refusal. The base fixture compares live resource counts around each test, so
 * a key handle that outlives its object fails the test.
 */
#include "driver/device/device_key.h"

#include <gtest/gtest.h>

#include "platform/host/resources.h"
#include "tests/device/device_test_support.h"

namespace {

class DeviceKeyTest : public ResourceCheckedTest {
 protected:
  void SetUp() override {
    // Loaded before the base SetUp takes its baseline, so nothing the loading leaves live is
    // counted as a leak. The dword values are hexadecimal: 64 reads back as 0x64, which is 100.
    LoadPortRegistry(
        "\"Priority256\"=dword:64\n"
        "\"OneChar\"=\"A\"\n"
        "\"IoBase\"=dword:3f8\n"
        "\"IoLen\"=dword:8\n"
        "\"BusNumber\"=dword:2\n"
        "\"Irq\"=dword:4\n"
        "\"SysIntr\"=dword:14\n"
        "\"IsrDll\"=\"isr16550.dll\"\n"
        "\"IsrHandler\"=\"ISRHandler\"\n");
    ResourceCheckedTest::SetUp();
  }
};

TEST_F(DeviceKeyTest, NullPathOpensNothing) {
  const long keysBefore = host::LiveResources(host::ResourceKind::Key);
  DeviceKey fromActive(nullptr);
  DeviceKey fromRoot(HKEY_LOCAL_MACHINE, nullptr);
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Key), keysBefore);
  EXPECT_FALSE(fromActive.IsOpen());
  EXPECT_FALSE(fromRoot.IsOpen());

  DWORD value = 0xABCD;
  EXPECT_FALSE(fromActive.QueryValue(L"Priority256", &value, sizeof(value)));
  DDKWINDOWINFO window{};
  DDKISRINFO isr{};
  EXPECT_EQ(fromActive.ReadIoWindowInfo(&window), 1u);
  EXPECT_EQ(fromActive.ReadInterruptInfo(&isr), 1u);
  // A cbSize still at zero shows that the refused read left the caller's structure as it was; a
  // successful one sets 116 here.
  EXPECT_EQ(window.cbSize, 0u);
  EXPECT_EQ(isr.cbSize, 0u);
}

TEST_F(DeviceKeyTest, ActivePathOpensTheDeviceKeyUntilDestroyed) {
  const long keysBefore = host::LiveResources(host::ResourceKind::Key);
  {
    DeviceKey key(kActivePath);
    ASSERT_TRUE(key.IsOpen());
    EXPECT_EQ(host::LiveResources(host::ResourceKind::Key), keysBefore + 1);
    DWORD value = 0;
    EXPECT_TRUE(key.QueryValue(L"Priority256", &value, sizeof(value)));
    EXPECT_EQ(value, 0x64u);
    EXPECT_FALSE(key.QueryValue(L"Missing", &value, sizeof(value)));
  }
  EXPECT_EQ(host::LiveResources(host::ResourceKind::Key), keysBefore);
}

TEST_F(DeviceKeyTest, MissingKeysStayClosed) {
  DeviceKey missingActive(kMissingActivePath);
  DeviceKey missingSubkey(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Nothing");
  EXPECT_FALSE(missingActive.IsOpen());
  EXPECT_FALSE(missingSubkey.IsOpen());
  DWORD value = 0;
  EXPECT_FALSE(missingSubkey.QueryValue(L"Priority256", &value, sizeof(value)));
}

TEST_F(DeviceKeyTest, SubkeyOfTheRootOpens) {
  DeviceKey key(HKEY_LOCAL_MACHINE, L"Drivers\\BuiltIn\\Serial7");
  ASSERT_TRUE(key.IsOpen());
  DWORD value = 0;
  EXPECT_TRUE(key.QueryValue(L"Priority256", &value, sizeof(value)));
  EXPECT_EQ(value, 0x64u);
}

TEST_F(DeviceKeyTest, FourByteTextReadsAsANumber) {
  DeviceKey key(kActivePath);
  DWORD value = 0;
  EXPECT_TRUE(key.QueryValue(L"OneChar", &value, sizeof(value)));
  // The text is stored as 41 00 00 00, exactly the four bytes asked for, so the query succeeds
  // without regard to the value's type and the little-endian result is 0x41.
  EXPECT_EQ(value, 0x41u);  // 'A' and its terminator in UTF-16
}

TEST_F(DeviceKeyTest, ReadsTheResourceDescriptions) {
  DeviceKey key(kActivePath);
  DDKWINDOWINFO window{};
  ASSERT_EQ(key.ReadIoWindowInfo(&window), 0u);
  EXPECT_EQ(window.cbSize, 116u);
  EXPECT_EQ(window.dwBusNumber, 2u);
  ASSERT_GE(window.dwNumIoWindows, 1u);
  EXPECT_EQ(window.ioWindows[0].dwBase, 0x3F8u);
  EXPECT_EQ(window.ioWindows[0].dwLen, 8u);

  DDKISRINFO isr{};
  ASSERT_EQ(key.ReadInterruptInfo(&isr), 0u);
  EXPECT_EQ(isr.cbSize, 268u);
  EXPECT_EQ(isr.dwIrq, 4u);
  EXPECT_EQ(isr.dwSysintr, 0x14u);
  EXPECT_EQ(std::u16string(isr.szIsrDll), u"isr16550.dll");
  EXPECT_EQ(std::u16string(isr.szIsrHandler), u"ISRHandler");
}

// The key is open here, so the refusal can come only from the null pointer and not from a closed
// key.
TEST_F(DeviceKeyTest, NullDescriptionIsRefusedWithAnOpenKey) {
  DeviceKey key(kActivePath);
  ASSERT_TRUE(key.IsOpen());
  EXPECT_EQ(key.ReadIoWindowInfo(nullptr), 1u);
  EXPECT_EQ(key.ReadInterruptInfo(nullptr), 1u);
}

}  // namespace
