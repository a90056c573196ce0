// What the device tests share: a registry with one port's active key and
// device key, and the check that a test released every platform resource.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/registry.h"
#include "platform/host/resources.h"

// The active key names the device key, as the device manager leaves it.
inline constexpr const wchar_t* kActivePath = L"Drivers\\Active\\07";
inline constexpr const char* kDeviceKeyPath = "Drivers\\BuiltIn\\Serial7";
inline constexpr const wchar_t* kMissingActivePath = L"Drivers\\Active\\99";

// deviceValues: further lines of the device key, in the registry file format.
inline void LoadPortRegistry(const std::string& deviceValues = "") {
  host::ClearRegistry();
  const std::string text =
      "; one serial port\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\07]\n"
      "\"Key\"=\"Drivers\\\\BuiltIn\\\\Serial7\"\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial7]\n"
      "\"Order\"=dword:1\n" +
      deviceValues;
  std::string error;
  ASSERT_TRUE(host::LoadRegistryText(text, "port.reg", &error)) << error;
}

// Takes the count of live resources at SetUp and compares at TearDown, after
// the test's own objects are gone.
class ResourceCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearFailureInjection();
    for (int kind = 0; kind < kKinds; ++kind) baseline[kind] = host::LiveResources(Kind(kind));
  }
  void TearDown() override {
    ReleaseTestObjects();
    host::ClearFailureInjection();
    for (int kind = 0; kind < kKinds; ++kind) {
      EXPECT_EQ(host::LiveResources(Kind(kind)), baseline[kind])
          << host::ResourceKindName(Kind(kind)) << " outlived the test";
    }
  }
  // Destroys what the test made, before the resources are counted.
  virtual void ReleaseTestObjects() {}

 private:
  static constexpr int kKinds = static_cast<int>(host::ResourceKind::kCount);
  static host::ResourceKind Kind(int kind) { return static_cast<host::ResourceKind>(kind); }
  long baseline[kKinds] = {};
};
