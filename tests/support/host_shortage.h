// The host short of descriptors or of threads, for the tests of what a
// component tells when it cannot have them.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace test_support {

// Descriptors: every one the process may still open but `spare` is taken,
// under a lowered limit. Threads: each new host thread asks for a stack no
// host can give. Both until it goes out of scope; start the threads a test
// needs before.
class HostShortOf {
 public:
  enum Kind { kDescriptors, kThreads };
  // Whether this build can run short of `kind` and still check itself: the
  // undefined-behaviour checker probes memory through a pipe of its own, and
  // with no descriptor left it reports a sound object as a wrong type.
  static bool CanBeShortOf(Kind kind) {
#ifdef CHECKER_NEEDS_DESCRIPTORS
    return kind != kDescriptors;
#else
    (void)kind;
    return true;
#endif
  }
  explicit HostShortOf(Kind kind, int spare = 0) : kind_(kind) {
    if (kind_ == kThreads) {
      pthread_getattr_default_np(&savedAttr_);
      pthread_attr_t huge;
      pthread_attr_init(&huge);
      pthread_attr_setstacksize(&huge, std::size_t{1} << 46);
      pthread_setattr_default_np(&huge);
      pthread_attr_destroy(&huge);
      return;
    }
    getrlimit(RLIMIT_NOFILE, &savedLimit_);
    rlimit lowered = savedLimit_;
    lowered.rlim_cur = std::min<rlim_t>(savedLimit_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held_.push_back(fd);
    }
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~HostShortOf() {
    if (kind_ == kThreads) {
      pthread_setattr_default_np(&savedAttr_);
      pthread_attr_destroy(&savedAttr_);
      return;
    }
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &savedLimit_);
  }
  HostShortOf(const HostShortOf&) = delete;
  HostShortOf& operator=(const HostShortOf&) = delete;

 private:
  const Kind kind_;
  pthread_attr_t savedAttr_{};
  rlimit savedLimit_{};
  std::vector<int> held_;
};

}  // namespace test_support
