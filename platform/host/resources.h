// Counting of every resource the host platform hands out, and failure
// injection at the Nth creation of a kind, so that a test can assert that a
// teardown released everything and walk every failure path.
#pragma once

namespace host {

enum class ResourceKind {
  Memory,          // AllocateZeroedMemory
  Object,          // AllocateObjectStorage
  Event,
  Thread,
  Key,             // registry keys
  BusHandle,
  Mapping,         // MapPhysicalMemory
  Handler,         // loaded installable interrupt handlers
  Arbiter,         // power arbiters
  UncachedMemory,  // AllocateUncachedMemory
  Claim,           // power claims
  CallerBuffer,    // OpenCallerBuffer
  Lock,
  kCount,
};

const char* ResourceKindName(ResourceKind kind);

// Called by every creator: answers true when this creation must fail (and
// counts the attempt towards FailNthCreation).
bool ShouldFailCreation(ResourceKind kind);
void CountCreated(ResourceKind kind);
void CountReleased(ResourceKind kind);

// Live resources of a kind, and of all kinds together.
long LiveResources(ResourceKind kind);
long TotalLiveResources();

// The nth creation of the kind from now fails (1 = the next one); 0 clears.
void FailNthCreation(ResourceKind kind, unsigned n);
void ClearFailureInjection();

}  // namespace host
