// Creation and destruction of a port: every COM_Init failure leaves nothing
// behind, the ring's size, and the entry points that take a port handle.
#include <algorithm>

#include "tests/core/core_fixture.h"

namespace coretest {
namespace {

using fake::HwOp;

// Several tests change the registry or device options before any port exists, so each test calls
// CreatePort or COM_Init itself. baseline_ is the live-resource count that a failed COM_Init or a
// completed teardown must come back to.
class LifecycleTest : public CoreTest {};

TEST_F(LifecycleTest, CreationStartsTheHardwareLastAndDestructionReleasesEverything) {
  ASSERT_NE(CreatePort(), nullptr);
  // The comparison is exact and ordered: a second Create, or a Start ahead of the buffer size
  // query, fails it just as a missing call does.
  auto ops = hw().Ops({HwOp::Create, HwOp::RxBufferBytes, HwOp::Start});
  EXPECT_EQ(ops, (std::vector<HwOp>{HwOp::Create, HwOp::RxBufferBytes, HwOp::Start}));
  const int destroyed = fake::DestroyedDevices();
  DestroyPort();
  EXPECT_EQ(fake::DestroyedDevices(), destroyed + 1);
}

TEST_F(LifecycleTest, InitFailsWithoutDeviceIndexAndLeavesNothing) {
  LoadRegistry(false);
  // An unchanged creation count shows that COM_Init gives up before it makes a device, not that it
  // makes one and destroys it again.
  const int created = fake::CreatedDevices();
  EXPECT_EQ(COM_Init(kActivePath), nullptr);
  EXPECT_EQ(fake::CreatedDevices(), created);
  EXPECT_EQ(host::TotalLiveResources(), baseline_);
}

TEST_F(LifecycleTest, InitFailsForAnUnknownActiveKeyOrARefusedDevice) {
  EXPECT_EQ(COM_Init(L"Drivers\\Active\\99"), nullptr);
  EXPECT_EQ(host::TotalLiveResources(), baseline_);
  // The path is valid this time, so the refused device is the only cause left for the null result.
  fake::NextHwOptions().failCreate = true;
  EXPECT_EQ(COM_Init(kActivePath), nullptr);
  EXPECT_EQ(host::TotalLiveResources(), baseline_);
}

// Walks every creation of each kind that COM_Init makes: failing any one of
// them gives null and leaves no resource alive.
TEST_F(LifecycleTest, EveryFailedCreationUnwindsCompletely) {
  const host::ResourceKind kinds[] = {host::ResourceKind::Memory, host::ResourceKind::Event,
                                      host::ResourceKind::Key, host::ResourceKind::Object};
  for (host::ResourceKind kind : kinds) {
    // The loop has no bound of its own: it ends when COM_Init succeeds, which means n has passed
    // the last creation of this kind. With three events, for example, n = 1 to 3 give null and n =
    // 4 gives a port.
    for (unsigned n = 1;; ++n) {
      SCOPED_TRACE(std::string(host::ResourceKindName(kind)) + " creation " + std::to_string(n));
      host::FailNthCreation(kind, n);
      PortContext* port = COM_Init(kActivePath);
      // Cleared before anything else runs: on the successful pass the injected failure never
      // fired, and it must not hit a later creation.
      host::ClearFailureInjection();
      if (port != nullptr) {
        // Success at n = 1 would mean that no creation of this kind took place, so the walk would
        // have tested nothing for it.
        EXPECT_GT(n, 1u) << "COM_Init makes at least one creation of each kind";
        COM_Deinit(port);
        EXPECT_EQ(host::TotalLiveResources(), baseline_);
        break;
      }
      EXPECT_EQ(host::TotalLiveResources(), baseline_);
      // Stops a COM_Init that fails for some other reason from looping forever. Up to nine
      // creations of a kind pass; a tenth failure ends the test.
      ASSERT_LT(n, 10u);
    }
  }
}

struct RingCase {
  DWORD hwBytes;
  DWORD ringBytes;
};

class RingSizeTest : public CoreTest, public ::testing::WithParamInterface<RingCase> {};

// Below the floor the double is raised: 0 gives 2048. 1024 doubles to exactly 2048, and 1025 is
// the first size above it, giving 2050.
TEST_P(RingSizeTest, RingIsTwiceTheHardwareBufferBetween2048AndItsCap) {
  ASSERT_NE(CreatePort(GetParam().hwBytes), nullptr);
  EXPECT_EQ(port_->rxRing.Size(), GetParam().ringBytes);
}

// The last three rows double past the cap. 0x80000000 is the sharpest: doubled in 32 bits it wraps
// to 0, which the floor would then turn into 2048, so the size must be limited before it is
// doubled or computed in a wider type.
INSTANTIATE_TEST_SUITE_P(Sizes, RingSizeTest,
                         ::testing::Values(RingCase{0, 2048}, RingCase{1024, 2048}, RingCase{1025, 2050},
                                           RingCase{65536, 131072},
                                           RingCase{kMaxRxRingBytes / 2, kMaxRxRingBytes},
                                           RingCase{kMaxRxRingBytes / 2 + 1, kMaxRxRingBytes},
                                           RingCase{0x80000000u, kMaxRxRingBytes},
                                           RingCase{0xFFFFFFFFu, kMaxRxRingBytes}));

TEST_F(LifecycleTest, NullPortHandlesAreRefused) {
  // The last error is reset before each call so that a code left by the call before cannot satisfy
  // the check.
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_Deinit(nullptr));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  kernel::SetLastError(0);
  EXPECT_FALSE(COM_PreDeinit(nullptr));
  EXPECT_EQ(kernel::GetLastError(), ERROR_INVALID_HANDLE);
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Open(nullptr, kReadWrite, 0), nullptr);
  EXPECT_EQ(COM_PowerUp(nullptr), 0u);
  EXPECT_EQ(COM_PowerDown(nullptr), 0u);
}

TEST_F(LifecycleTest, PowerNotificationsReturnTheHardwareAnswers) {
  ASSERT_NE(CreatePort(), nullptr);
  // Two different values show that each notification returns its own answer: 7 belongs to
  // power-down and 9 to power-up.
  hw().SetPowerResults(7, 9);
  EXPECT_EQ(COM_PowerDown(port_), 7u);
  EXPECT_EQ(COM_PowerUp(port_), 9u);
}

TEST_F(LifecycleTest, SeekIsAlwaysRefused) {
  ASSERT_NE(CreatePort(), nullptr);
  OpenContext* open = Open();
  kernel::SetLastError(0);
  EXPECT_EQ(COM_Seek(open, 0, 0), 0xFFFFFFFFu);
  // A null handle gets the same answer as a valid one, and neither call sets a last error, so
  // callers can only go by the return value.
  EXPECT_EQ(COM_Seek(nullptr, -5, 2), 0xFFFFFFFFu);
  EXPECT_EQ(kernel::GetLastError(), 0u);
}

TEST_F(LifecycleTest, EntryRoutineStopsThreadNotificationsOnAttachOnly) {
  const unsigned long before = host::ThreadNotificationStops();
  EXPECT_TRUE(ComDllEntry(nullptr, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(host::ThreadNotificationStops(), before + 1);
  EXPECT_TRUE(ComDllEntry(nullptr, DLL_PROCESS_DETACH, nullptr));
  // Reasons other than process attach still answer TRUE but leave the counter where the attach put
  // it.
  EXPECT_TRUE(ComDllEntry(nullptr, 2, nullptr));
  EXPECT_EQ(host::ThreadNotificationStops(), before + 1);
}

TEST_F(LifecycleTest, DeinitClosesEveryOpenIncludingDeviceOnlyOnes) {
  ASSERT_NE(CreatePort(), nullptr);
  Open(DEVICE_ONLY_ACCESS);
  Open(DEVICE_ONLY_ACCESS | GENERIC_READ);
  DestroyPort();  // teardown checks that the records and their events are gone
  ASSERT_NE(CreatePort(), nullptr);
  Open(kReadWrite);
  Open(0);
  Open(DEVICE_ONLY_ACCESS);
  fake::FakeHardware& fake = hw();
  // The reset is counted while the port still exists, because COM_Deinit destroys the device along
  // with it. All three kinds of open are still held at this point.
  COM_PreDeinit(port_);
  EXPECT_EQ(fake.Count(HwOp::ResetPort), 1u);
  EXPECT_TRUE(COM_Deinit(port_));
  // COM_Deinit has released the port, so the fixture must not keep the old handle.
  port_ = nullptr;
}

// Two counted opens are left for the teardown to close, yet the hardware sees a single ClosePort,
// directly before Destroy. The calls are read from the record of the last destroyed device because
// the device itself is gone by then.
TEST_F(LifecycleTest, DeinitOfAnOpenPortClosesTheHardwareOnceBeforeDestroyingIt) {
  ASSERT_NE(CreatePort(), nullptr);
  Open(kReadWrite);
  Open(0);
  DestroyPort();
  std::vector<HwOp> ops;
  for (const fake::HwCall& call : fake::CallsOfLastDestroyedDevice()) ops.push_back(call.op);
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ(std::count(ops.begin(), ops.end(), HwOp::ClosePort), 1);
  EXPECT_EQ(ops.back(), HwOp::Destroy);
  EXPECT_EQ(ops[ops.size() - 2], HwOp::ClosePort);
}

}  // namespace
}  // namespace coretest
