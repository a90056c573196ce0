/*
 * Checks the kernel registry calls against values planted through the host side: opening, querying
 * and closing keys, and finding a device's key through its active key. Each test starts from the
 * same small tree, one device key and one active key that points to it. Whatever handle a test
 * leaves in key_ is closed by TearDown, which then compares the number of live keys with the one
 * noted in SetUp, so a leaked handle fails the test.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/registry.h"
#include "platform/host/resources.h"
#include "platform/kernel.h"

namespace {

class RegistryAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearRegistry();
    // Four different bytes make the order in which they come back visible.
    host::SetRegistryDword("Drivers\\BuiltIn\\Serial1", "DeviceArrayIndex", 0x01020304);
    host::SetRegistryString("Drivers\\BuiltIn\\Serial1", "Prefix", "COM");
    host::SetRegistryString("Drivers\\Active\\01", "Key", "Drivers\\BuiltIn\\Serial1");
    keysBefore_ = host::LiveResources(host::ResourceKind::Key);
  }
  void TearDown() override {
    if (key_ != nullptr) {
      EXPECT_EQ(kernel::CloseRegistryKey(key_), ERROR_SUCCESS);
    }
    EXPECT_EQ(host::LiveResources(host::ResourceKind::Key), keysBefore_);
  }
  // The path differs in case from the planted one, so tests that use this also depend on
  // case-insensitive lookup. The fixture keeps the handle in key_; a test that closes it must set
  // key_ to null.
  HKEY OpenSerial1() {
    EXPECT_EQ(kernel::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"drivers\\BUILTIN\\serial1", 0, 0, &key_), ERROR_SUCCESS);
    return key_;
  }

  HKEY key_ = nullptr;
  long keysBefore_ = 0;
};

TEST_F(RegistryAccess, DwordComesBackAsFourBytesLittleEndian) {
  HKEY key = OpenSerial1();
  BYTE data[4] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  ASSERT_EQ(kernel::QueryRegistryValue(key, L"devicearrayindex", nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  // 0x01020304 is stored lowest byte first as 04 03 02 01.
  EXPECT_EQ(data[0], 0x04);
  EXPECT_EQ(data[3], 0x01);
}

TEST_F(RegistryAccess, StringComesBackAsUtf16WithTerminator) {
  HKEY key = OpenSerial1();
  // The query has to write the terminator itself: without it the leftover letters would make the
  // text read COMxx.
  char16_t text[8] = {u'x', u'x', u'x', u'x', u'x'};
  DWORD size = sizeof text;
  DWORD type = 0;
  ASSERT_EQ(kernel::QueryRegistryValue(key, L"Prefix", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  // Sizes count bytes: three letters and the terminator are 4 units of 2 bytes.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::u16string(text), u"COM");

  // The type is not checked: a 4-byte read of a string answers its first bytes.
  DWORD number = 0;
  DWORD numberSize = sizeof number;
  host::SetRegistryString("Drivers\\BuiltIn\\Serial1", "Short", "A");
  ASSERT_EQ(kernel::QueryRegistryValue(key, L"Short", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &numberSize),
            ERROR_SUCCESS);
  // "A" with its terminator is the bytes 41 00 00 00, which read as a little-endian number give
  // 0x41.
  EXPECT_EQ(number, 0x41u);
}

TEST_F(RegistryAccess, ShortBufferAnswersMoreDataWithTheSizeNeeded) {
  HKEY key = OpenSerial1();
  BYTE data[4] = {};
  DWORD size = sizeof data;
  // size carries the room in and the need out: 4 bytes are offered, 8 are required, and a caller
  // can retry with the answer.
  EXPECT_EQ(kernel::QueryRegistryValue(key, L"Prefix", nullptr, nullptr, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  // Without a buffer the size alone is answered.
  size = 0;
  EXPECT_EQ(kernel::QueryRegistryValue(key, L"Prefix", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
}

TEST_F(RegistryAccess, FailuresAnswerThePlatformsStatuses) {
  HKEY key = OpenSerial1();
  BYTE data[4];
  DWORD size = sizeof data;
  EXPECT_EQ(kernel::QueryRegistryValue(key, L"Missing", nullptr, nullptr, data, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(kernel::QueryRegistryValue(key, L"Prefix", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_NE(kernel::QueryRegistryValue(nullptr, L"Prefix", nullptr, nullptr, data, &size), ERROR_SUCCESS);

  // Starts non-null to show that a failed open clears the handle.
  HKEY other = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(kernel::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"Drivers\\Missing", 0, 0, &other), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(kernel::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"Drivers", 0, 0, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_NE(kernel::OpenRegistryKey(nullptr, L"Drivers", 0, 0, &other), ERROR_SUCCESS);
  EXPECT_NE(kernel::CloseRegistryKey(nullptr), ERROR_SUCCESS);
}

TEST_F(RegistryAccess, ClosedKeyIsRefused) {
  HKEY key = OpenSerial1();
  ASSERT_EQ(kernel::CloseRegistryKey(key), ERROR_SUCCESS);
  // Keeps TearDown from closing the handle again; the local copy still holds the stale value for
  // the checks below.
  key_ = nullptr;
  BYTE data[4];
  DWORD size = sizeof data;
  EXPECT_NE(kernel::QueryRegistryValue(key, L"DeviceArrayIndex", nullptr, nullptr, data, &size), ERROR_SUCCESS);
  EXPECT_NE(kernel::CloseRegistryKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryAccess, KeyDeletedWhileOpenAnswersThatItIsGone) {
  HKEY key = OpenSerial1();
  // Deleting the parent takes Serial1 with it. The handle itself stays open, and TearDown still
  // expects closing it to succeed.
  host::DeleteRegistryKey("Drivers\\BuiltIn");
  BYTE data[4];
  DWORD size = sizeof data;
  EXPECT_NE(kernel::QueryRegistryValue(key, L"DeviceArrayIndex", nullptr, nullptr, data, &size), ERROR_SUCCESS);
}

TEST_F(RegistryAccess, SubkeyOfAnOpenKey) {
  HKEY drivers = nullptr;
  ASSERT_EQ(kernel::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"Drivers", 0, 0, &drivers), ERROR_SUCCESS);
  ASSERT_EQ(kernel::OpenRegistryKey(drivers, L"BuiltIn\\Serial1", 0, 0, &key_), ERROR_SUCCESS);
  // The parent is closed before the query, so the subkey's handle has to work without it.
  kernel::CloseRegistryKey(drivers);
  DWORD index = 0;
  DWORD size = sizeof index;
  EXPECT_EQ(kernel::QueryRegistryValue(key_, L"DeviceArrayIndex", nullptr, nullptr, reinterpret_cast<BYTE*>(&index),
                                       &size),
            ERROR_SUCCESS);
  EXPECT_EQ(index, 0x01020304u);
}

TEST_F(RegistryAccess, OpenDeviceKeyFollowsTheActiveKey) {
  // The Key value of the active key names the device key, and the handle returned is for the
  // latter: DeviceArrayIndex was planted only there. The caller owns the handle, here through
  // key_.
  key_ = kernel::OpenDeviceKey(L"Drivers\\Active\\01");
  ASSERT_NE(key_, nullptr);
  DWORD index = 0;
  DWORD size = sizeof index;
  EXPECT_EQ(kernel::QueryRegistryValue(key_, L"DeviceArrayIndex", nullptr, nullptr, reinterpret_cast<BYTE*>(&index),
                                       &size),
            ERROR_SUCCESS);
  EXPECT_EQ(index, 0x01020304u);
}

TEST_F(RegistryAccess, OpenDeviceKeyAnswersNullWhenAnythingIsMissing) {
  // Key 02 names a device key that does not exist, 03 holds Key as a number, 04 has no Key value
  // and 05 is itself absent. TearDown's count also shows that no handle opened on the way is left
  // over.
  host::SetRegistryString("Drivers\\Active\\02", "Key", "Drivers\\BuiltIn\\Serial9");
  host::SetRegistryDword("Drivers\\Active\\03", "Key", 1);
  host::CreateRegistryKey("Drivers\\Active\\04");
  for (LPCWSTR path : {L"Drivers\\Active\\02", L"Drivers\\Active\\03", L"Drivers\\Active\\04",
                       L"Drivers\\Active\\05"}) {
    EXPECT_EQ(kernel::OpenDeviceKey(path), nullptr);
  }
  EXPECT_EQ(kernel::OpenDeviceKey(nullptr), nullptr);
}

}  // namespace
