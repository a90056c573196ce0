/*
 * Tests loadable interrupt handlers by raising the fixture's interrupt line and watching which
 * events get signalled. Two entries are registered under one library name, and their instances run
 * whatever function the test put into a shared script. The registered functions reach that script
 * through a global pointer, so it must be set before a handler loads and stay set until the last
 * one is destroyed. Handles kept by the fixture are unloaded at teardown, which then compares
 * creations with destructions. Handlers run at interrupt time while the test body waits, so the
 * two sides meet through events and atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fake_device.h"
#include "interrupt_fixture.h"
#include "platform/devkit.h"
#include "platform/host/interrupt_handler_table.h"
#include "platform/host/resources.h"
#include "tests/support/thread_state.h"

namespace {

using hostmachine_test::FakeDevice;
using hostmachine_test::InterruptFixture;
using hostmachine_test::kBoundMs;
using hostmachine_test::kIrq;
using hostmachine_test::kSysIntr;

// What the test's handlers do; set before a handler is loaded, read at interrupt time.
struct HandlerScript {
  std::function<DWORD()> first;
  std::function<DWORD()> second;
  // Create tests this before it counts, so a refused load leaves created and destroyed equal.
  bool refuseCreate = false;
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::vector<DWORD> controlCodes;  // written by the test thread only
};
// Create receives nothing but an IRQ number, so the current test's script has to be found through
// a global. It is valid from SetUp to the end of TearDown.
HandlerScript* script = nullptr;

// Holds a pointer into the script, not a copy of the function: a call runs whatever the member
// contains at that moment, and the script must outlive the instance.
struct Instance {
  DWORD irq;
  std::function<DWORD()>* service;
};

// The member pointer is a template argument because the registered function has no parameter to
// carry it. First and Second thus get a Create of their own and share the other three functions.
template <std::function<DWORD()> HandlerScript::*Member>
void* Create(DWORD irq) {
  if (script->refuseCreate) return nullptr;
  ++script->created;
  return new Instance{irq, &(script->*Member)};
}
void Destroy(void* instance) {
  ++script->destroyed;
  delete static_cast<Instance*>(instance);
}
// Records the code before judging it, so a test can tell a refused request from one that never
// arrived: 257 returns FALSE but is still listed. The input size is reported back on refusal too,
// unless bytesReturned is null.
BOOL Control(void* instance, DWORD code, void* input, DWORD inputSize, void*, DWORD, DWORD* bytesReturned) {
  script->controlCodes.push_back(code);
  if (bytesReturned != nullptr) *bytesReturned = inputSize;
  return code == 256 && input != nullptr && static_cast<Instance*>(instance)->irq == kIrq ? TRUE : FALSE;
}
// An empty std::function would throw here, so the script member must be filled before the line is
// raised.
DWORD Service(void* instance) { return (*static_cast<Instance*>(instance)->service)(); }

class HandlerTest : public InterruptFixture {
 protected:
  void SetUp() override {
    InterruptFixture::SetUp();
    script = &script_;
    host::RegisterInterruptHandler(L"TestIsr.dll", L"First",
                                   host::InterruptHandlerOps{&Create<&HandlerScript::first>, &Destroy, &Control, &Service});
    host::RegisterInterruptHandler(L"TestIsr.dll", L"Second",
                                   host::InterruptHandlerOps{&Create<&HandlerScript::second>, &Destroy, &Control, &Service});
  }
  // The order matters. Unloading leads to Destroy, which uses script, so the pointer is cleared
  // last, and the counts are compared once the remaining handlers are gone.
  void TearDown() override {
    for (HANDLE handler : loaded_) kernel::UnloadInterruptHandler(handler);
    InterruptFixture::TearDown();
    EXPECT_EQ(0, host::LiveResources(host::ResourceKind::Handler));
    EXPECT_EQ(script_.created.load(), script_.destroyed.load());
    script = nullptr;
  }
  // Records successful loads so that TearDown unloads them. A handle obtained or released by
  // another route must be added to or taken out of loaded_ by the test itself.
  HANDLE Load(LPCWSTR entry) {
    HANDLE handler = kernel::LoadInterruptHandler(L"TestIsr.dll", entry, kIrq);
    if (handler != nullptr) loaded_.push_back(handler);
    return handler;
  }

  // Loads "First" and holds its service call (which answers `answer`) while
  // `call` runs on a thread of its own, until that thread blocks; succeeds
  // when the service call had finished by the time `call` returned.
  ::testing::AssertionResult CallWaitsForTheServiceCall(DWORD answer, const std::function<void(HANDLE)>& call,
                                                        HANDLE* loaded = nullptr) {
    HANDLE entered = kernel::CreateEvent(FALSE, FALSE);
    HANDLE release = kernel::CreateEvent(FALSE, FALSE);
    std::atomic<bool> finished{false};
    // The wait is bounded, so the service call ends even if release is never set. Setting finished
    // is its last act before answering, so whoever sees it true knows that the held part is over.
    script_.first = [&finished, entered, release, answer] {
      kernel::SetEvent(entered);
      kernel::WaitForObject(release, kBoundMs);
      finished = true;
      return answer;
    };
    HANDLE handler = Load(L"First");
    if (loaded != nullptr) *loaded = handler;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (handler == nullptr) {
      result = ::testing::AssertionFailure() << "the handler did not load";
    } else {
      Line().SetLevel(true);
      if (!Signalled(entered)) {
        result = ::testing::AssertionFailure() << "the service call did not start";
      } else {
        std::atomic<bool> finishedWhenReturned{false};
        std::atomic<long> callerId{0};
        std::thread caller([&] {
          callerId = test_support::CurrentThreadId();
          call(handler);
          // Sampled on the calling thread as soon as call returns. After the join it would tell
          // nothing, since the service call may have finished in the meantime.
          finishedWhenReturned = finished.load();
        });
        // The service call is still held at this point, so a sleeping caller is one that waits for
        // it. Releasing first could let a call that never needed to wait pass the test.
        const bool blocked = test_support::EventuallyAsleep(callerId);
        // Done whether or not the caller was seen to block; otherwise the join could last until
        // the held wait times out.
        kernel::SetEvent(release);
        caller.join();
        if (!blocked) {
          result = ::testing::AssertionFailure() << "the call did not wait";
        } else if (!finishedWhenReturned) {
          result = ::testing::AssertionFailure() << "the call returned first";
        }
      }
    }
    kernel::CloseHandle(entered);
    kernel::CloseHandle(release);
    return result;
  }
  // The handle must be in loaded_, because erasing end() is undefined. Removing it keeps TearDown
  // from unloading it a second time.
  void Unload(HANDLE handler) {
    EXPECT_TRUE(kernel::UnloadInterruptHandler(handler));
    loaded_.erase(std::find(loaded_.begin(), loaded_.end(), handler));
  }

  HandlerScript script_;
  std::vector<HANDLE> loaded_;
};

TEST_F(HandlerTest, RunsAtInterruptTimeBeforeTheEventIsSignalled) {
  // Both flags start at the value that fails the test, so a handler that never ran cannot pass it.
  std::atomic<bool> eventAlreadySet{true};
  std::atomic<bool> atInterruptTime{false};
  script_.first = [&] {
    // A zero timeout polls the event without blocking the delivery.
    eventAlreadySet = kernel::WaitForObject(event, 0) == WAIT_OBJECT_0;
    atInterruptTime = pc->Interrupts().AtInterruptTime();
    return kSysIntr;
  };
  ASSERT_NE(nullptr, Load(L"First"));
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  EXPECT_FALSE(eventAlreadySet.load());
  EXPECT_TRUE(atInterruptTime.load());
  EXPECT_TRUE(Status().inService);
}

TEST_F(HandlerTest, NopSuppressesTheEventAndEndsTheService) {
  HANDLE ran = kernel::CreateEvent(FALSE, FALSE);
  script_.first = [&] {
    Line().SetLevel(false);  // the handler quiets its device
    kernel::SetEvent(ran);
    return host::kSysIntrNop;
  };
  ASSERT_NE(nullptr, Load(L"First"));
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(ran));
  EXPECT_TRUE(Quiet(event));
  // Nobody acknowledges in this test, so the nop answer alone has to end the service. The line is
  // already low and cannot cause another delivery.
  EXPECT_TRUE(SettlesOutOfService(true));
  kernel::CloseHandle(ran);
}

TEST_F(HandlerTest, AnAnswerRedirectsTheEventAndItsAcknowledgementEndsTheService) {
  constexpr DWORD kOther = kSysIntr + 1;
  // The IRQ now has two system interrupts mapped to it, and the handler's answer picks which event
  // is signalled.
  ASSERT_TRUE(pc->Interrupts().MapSystemInterrupt(kOther, kIrq));
  HANDLE otherEvent = kernel::CreateEvent(FALSE, FALSE);
  ASSERT_TRUE(kernel::TieInterruptToEvent(kOther, otherEvent));
  std::atomic<int> calls{0};
  // The first call answers kOther and later calls answer nop, so a repeated delivery could not
  // signal otherEvent again.
  script_.first = [&] { return ++calls == 1 ? kOther : host::kSysIntrNop; };
  ASSERT_NE(nullptr, Load(L"First"));

  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(otherEvent));
  EXPECT_TRUE(Quiet(event));
  kernel::AcknowledgeInterrupt(kSysIntr);  // not the one signalled
  EXPECT_TRUE(Status().inService);
  // Lowered before the acknowledgement, because a line still high at that moment would be
  // delivered again.
  Line().SetLevel(false);
  kernel::AcknowledgeInterrupt(kOther);
  EXPECT_TRUE(SettlesOutOfService(true));
  kernel::DisableInterrupt(kOther);
  kernel::CloseHandle(otherEvent);
}

TEST_F(HandlerTest, ChainPassesToTheNextHandlerInLoadOrderAndFinallyToTheIrqsOwnMapping) {
  std::vector<int> order;  // written at interrupt time only, read after the event
  DWORD secondAnswer = host::kSysIntrChain;
  script_.first = [&] {
    order.push_back(1);
    return host::kSysIntrChain;
  };
  script_.second = [&] {
    order.push_back(2);
    return secondAnswer;
  };
  ASSERT_NE(nullptr, Load(L"First"));
  ASSERT_NE(nullptr, Load(L"Second"));
  Line().SetLevel(true);
  ASSERT_TRUE(Signalled(event));
  // The interrupt is not acknowledged, so it stays in service and the chain runs once; a second
  // pass would append another 1 and 2.
  EXPECT_EQ((std::vector<int>{1, 2}), order);
}

TEST_F(HandlerTest, AHandlerAcknowledgesAtInterruptTime) {
  HANDLE secondCall = kernel::CreateEvent(FALSE, FALSE);
  std::atomic<int> calls{0};
  script_.first = [&] {
    // Call 1 leaves the line high, so its acknowledgement brings on call 2. Call 2 lowers the line
    // before acknowledging, so no third call follows and the count ends at 2.
    if (++calls == 2) {
      Line().SetLevel(false);
      kernel::SetEvent(secondCall);
    }
    kernel::AcknowledgeInterrupt(kSysIntr);
    return kSysIntr;
  };
  ASSERT_NE(nullptr, Load(L"First"));
  Line().SetLevel(true);
  // Nobody but the handler acknowledges: the still-high line is delivered again.
  ASSERT_TRUE(Signalled(secondCall));
  ASSERT_TRUE(Signalled(event));
  EXPECT_TRUE(SettlesOutOfService(true));
  EXPECT_EQ(2, calls.load());
  kernel::CloseHandle(secondCall);
}

TEST_F(HandlerTest, ADeviceMayMoveItsLineInsideABusAccessAtInterruptTimeAndFromOtherThreads) {
  FakeDevice device;
  ASSERT_TRUE(pc->Io().Attach(0x3F8, 8, &device));
  device.OnRead([this](std::uint64_t) { Line().SetLevel(false); });  // reading clears the source
  std::atomic<int> calls{0};
  script_.first = [&] {
    ++calls;
    devkit::ReadPortByte(0x3FA);
    kernel::AcknowledgeInterrupt(kSysIntr);
    return host::kSysIntrNop;
  };
  ASSERT_NE(nullptr, Load(L"First"));

  // The line is now moved from three sides: by this thread, by the test's loop directly and
  // through the device's read callback, and by the handler's own port read. A deadlock among them
  // would show as a hang.
  std::thread toggler([this] {
    for (int i = 0; i < 2000; ++i) Line().SetLevel(i % 2 == 0);
  });
  for (int i = 0; i < 200; ++i) {
    devkit::ReadPortByte(0x3FA);
    Line().SetLevel(true);
  }
  toggler.join();
  // The toggler has been joined, so nothing but the handler's port read can lower the line after
  // this raise.
  Line().SetLevel(true);
  // The handler clears the last raise.
  EXPECT_TRUE(SettlesOutOfService(true));
  EXPECT_GT(calls.load(), 0);
  EXPECT_TRUE(Quiet(event));
  // The device is a local object and must leave the bus before it goes out of scope.
  pc->Io().DetachAll(&device);
}

TEST_F(HandlerTest, UnloadWaitsForARunningServiceCall) {
  HANDLE handler = nullptr;
  EXPECT_TRUE(CallWaitsForTheServiceCall(
      host::kSysIntrNop, [](HANDLE h) { kernel::UnloadInterruptHandler(h); }, &handler));
  // The lambda unloaded the handler without going through Unload, so the stale handle is dropped
  // here before TearDown can use it.
  loaded_.clear();
  EXPECT_EQ(1, script_.destroyed.load());
  EXPECT_FALSE(kernel::UnloadInterruptHandler(handler));
}

TEST_F(HandlerTest, MaskingWaitsForARunningServiceCall) {
  EXPECT_TRUE(CallWaitsForTheServiceCall(kSysIntr, [](HANDLE) { kernel::MaskInterrupt(kSysIntr, TRUE); }));
}

TEST_F(HandlerTest, AnUnloadedHandlerIsNoLongerCalled) {
  std::atomic<int> calls{0};
  script_.first = [&] {
    ++calls;
    return host::kSysIntrChain;
  };
  HANDLE handler = Load(L"First");
  ASSERT_NE(nullptr, handler);
  Unload(handler);
  Line().SetLevel(true);
  // The event arrives through the IRQ's own mapping and proves that a delivery took place. Without
  // this wait a count of zero would mean nothing.
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(0, calls.load());
}

TEST_F(HandlerTest, LoadRefusesUnknownNamesARefusingCreateAndAnInjectedFailure) {
  script_.first = [] { return host::kSysIntrChain; };
  EXPECT_EQ(nullptr, kernel::LoadInterruptHandler(L"Other.dll", L"First", kIrq));
  // Entry names are matched with regard to case, unlike library names.
  EXPECT_EQ(nullptr, kernel::LoadInterruptHandler(L"TestIsr.dll", L"first", kIrq));
  EXPECT_EQ(nullptr, kernel::LoadInterruptHandler(L"TestIsr.dll", L"First", 256));
  script_.refuseCreate = true;
  EXPECT_EQ(nullptr, Load(L"First"));
  script_.refuseCreate = false;
  // Counting starts here: the next load succeeds and the one after it fails.
  host::FailNthCreation(host::ResourceKind::Handler, 2);
  HANDLE first = Load(L"First");
  EXPECT_NE(nullptr, first);
  EXPECT_EQ(nullptr, Load(L"First"));
  host::ClearFailureInjection();
  // Library names are matched without regard to case.
  HANDLE second = kernel::LoadInterruptHandler(L"TESTISR.DLL", L"First", kIrq);
  ASSERT_NE(nullptr, second);
  // This load bypassed Load, so the handle is recorded by hand for TearDown.
  loaded_.push_back(second);
  EXPECT_EQ(2, host::LiveResources(host::ResourceKind::Handler));
  // Only the two successful loads reached the counter. The injected failure must strike before
  // Create has counted, or this would be 3.
  EXPECT_EQ(2, script_.created.load());
}

TEST_F(HandlerTest, ControlRequestsReachTheLoadedInstance) {
  script_.first = [] { return host::kSysIntrChain; };
  HANDLE handler = Load(L"First");
  ASSERT_NE(nullptr, handler);
  unsigned char block[64] = {};
  DWORD returned = 0;
  EXPECT_TRUE(kernel::SendInterruptHandlerRequest(handler, 256, block, sizeof block, nullptr, 0, &returned));
  EXPECT_EQ(sizeof block, returned);
  EXPECT_FALSE(kernel::SendInterruptHandlerRequest(handler, 257, block, 44, nullptr, 0, nullptr));
  EXPECT_EQ((std::vector<DWORD>{256, 257}), script_.controlCodes);
  Unload(handler);
  EXPECT_FALSE(kernel::SendInterruptHandlerRequest(handler, 256, block, sizeof block, nullptr, 0, nullptr));
  // The request after the unload failed without reaching Control, so the list still holds just 256
  // and 257.
  EXPECT_EQ(2u, script_.controlCodes.size());
}

}  // namespace
