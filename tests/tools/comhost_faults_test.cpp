// comhost itself on the faults of its configuration and options: what it
// refuses says so in one line and exits 2; what it takes runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Handed to posix_spawn below, so comhost starts with the environment as it stands at that moment,
// changes by setenv included.
extern char** environ;

namespace {

// Long enough that a working comhost does not reach it; it keeps a hung one from stalling the run.
constexpr auto kBound = std::chrono::seconds(60);

// One comhost process with its output read as it comes.
class Comhost {
 public:
  // Starts the process at once. When the pipes or the spawn fail, pid_ stays or becomes -1 and
  // Finish answers -1.
  explicit Comhost(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipes' own descriptors out of the child. The copies that dup2 makes at 1
    // and 2 do not carry the flag, so those stay open across the exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{COMHOST_PATH, "--no-realtime"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so `all` must be complete before this loop and
    // stay unchanged until the spawn.
    for (std::string& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, COMHOST_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the pipes would not reach their end when comhost
    // exits and Finish would read until its bound.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Comhost() {
    // After Finish has reaped the process its id may belong to another one, so exited_ keeps the
    // kill away from it.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Reads until standard output holds `text` or both outputs end; true when found.
  bool WaitForOutput(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    // The search covers all the output so far, so a text that arrives split over two reads is
    // still found.
    while (stdout_.find(text) == std::string::npos) {
      if ((out_ < 0 && err_ < 0) || std::chrono::steady_clock::now() > until) return false;
      ReadSome(100);
    }
    return true;
  }
  // Reads both outputs to their end and answers the exit code (-1 past the bound).
  int Finish() {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < until) ReadSome(100);
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    exited_ = true;
    // A process ended by a signal has no exit code and gives -1 as well, which the SIGKILL case
    // below relies on.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Signal(int signal) { kill(pid_, signal); }
  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return stdout_; }
  // Standard error without the platform's once-only note on real time.
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < stderr_.size()) {
      std::size_t end = stderr_.find('\n', start);
      // A last line without a newline still counts as a line.
      if (end == std::string::npos) end = stderr_.size();
      const std::string line = stderr_.substr(start, end - start);
      if (!line.empty() && line.find("real-time scheduling") == std::string::npos) lines.push_back(line);
      start = end + 1;
    }
    return lines;
  }

 private:
  void ReadSome(int timeoutMs) {
    // poll passes over a negative descriptor and leaves its revents 0, so an output that has ended
    // can stay in the array.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      // Any event leads to a read, a hang-up without data too: that read then gives 0 and closes
      // the descriptor.
      if (fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        close(fd);
        // fd refers to the member itself, so this is what tells WaitForOutput and Finish that the
        // output has ended.
        fd = -1;
        continue;
      }
      (i == 0 ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string stdout_;
  std::string stderr_;
};

class ComhostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/comhost-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    for (const std::string& file : files_) std::remove(file.c_str());
    // rmdir removes only an empty folder, so the files that Write made have to go first.
    rmdir(folder_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = folder_ + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the text is on file
    // before a comhost is started on it.
    std::ofstream(path) << text;
    files_.push_back(path);
    return path;
  }

  std::string folder_;
  std::vector<std::string> files_;
};

TEST_F(ComhostFaults, RefusalsAreOneLineNamingTheFault) {
  const std::string empty = Write("empty.reg", "");
  const std::string blank = Write("blank.reg", "\n; nothing here\n\n");
  const std::string wrongType = Write("wrong.reg", "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial1]\n\"Prefix\"=\"COM\"\n"
                                                   "\"Index\"=dword:1\n[HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1]\n"
                                                   "\"Line\"=dword:1\n");
  // The expected line is a beginning: the wording after it, such as the reason for a wrong type,
  // is left open.
  const struct {
    std::vector<std::string> args;
    std::string line;  // what the one line of standard error starts with
  } kCases[] = {
      {{"--config", empty}, "comhost: " + empty + ": [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]: no port"},
      {{"--config", blank}, "comhost: " + blank + ": [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]: no port"},
      {{"demo", empty}, ""},  // the demonstration prints its refusal, below
      {{"--config", wrongType}, "comhost: " + wrongType + ": [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM1] \"Line\"=dword:1: "},
      {{"--line", "COM1=loop", "--line", "COM1=none"}, "comhost: --line COM1=none: COM1's line side is already given"},
      {{"--line", "COM1=tcp-listen:127.0.0.1:7002"},
       "comhost: COM2's application side (RFC 2217) would listen on TCP port 7002, where COM1's line side listens"},
      {{"--listen", "host.example"}, "comhost: --listen host.example: expected an IP address"},
      {{"--uart", "COM1=qemu", "--uart", "COM2=qemu"},
       "comhost: [HKEY_LOCAL_MACHINE\\Host\\Ports\\COM2] \"Uart\"=\"qemu\": COM2 is the null-modem peer of COM1"},
  };
  for (const auto& c : kCases) {
    Comhost comhost(c.args);
    const int code = comhost.Finish();
    // The demonstration's refusal goes to standard output with exit code 1, so it is checked apart
    // from the others.
    if (c.args[0] == "demo") {
      EXPECT_EQ(code, 1) << comhost.Out();
      EXPECT_NE(comhost.Out().find("cannot build the host: " + empty + ": [HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn]: no port"),
                std::string::npos)
          << comhost.Out();
      continue;
    }
    EXPECT_EQ(code, 2) << c.line;
    const std::vector<std::string> lines = comhost.ErrLines();
    // Must be an ASSERT, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << c.line << "\n" << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

TEST_F(ComhostFaults, ListenLocalhostServes) {
  Comhost comhost({"--listen", "localhost", "--rfc2217", "COM1=0", "--rfc2217", "COM2=0"});
  ASSERT_TRUE(comhost.WaitForOutput("comhost: running")) << comhost.Out() << ::testing::PrintToString(comhost.ErrLines());
  EXPECT_NE(comhost.Out().find("RFC 2217 on 127.0.0.1:"), std::string::npos) << comhost.Out();
  // Sent only after comhost has said it runs. The 0 below then shows an orderly stop, as death by
  // the signal would give -1.
  comhost.Signal(SIGINT);
  EXPECT_EQ(comhost.Finish(), 0);
}

TEST_F(ComhostFaults, TheDemonstrationRunsOnAOnePortBoard) {
  Comhost comhost({"demo", std::string(EXAMPLES_DIR) + "/board-mmio.reg"});
  EXPECT_EQ(comhost.Finish(), 0) << comhost.Out();
  EXPECT_NE(comhost.Out().find("Every message arrived intact."), std::string::npos) << comhost.Out();
}

// /proc/PID/stat, empty once the process is gone: a read of a process that
// ends meanwhile fails (ESRCH), which an ifstream would throw for.
std::string ProcStat(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[512];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  // A failed read drops what came before it, so callers see either a whole record or the empty
  // text of a process that is gone.
  return n < 0 ? std::string() : text;
}

// The children of `parent` whose command is QEMU's.
std::vector<pid_t> QemuChildren(pid_t parent) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    // Entries that are not processes, such as "self", come out of atoi as 0.
    if (pid <= 0) continue;
    const std::string text = ProcStat(pid);
    // pid (comm) state ppid ...; comm may hold spaces, so from the last ')'.
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // Compares the 11 characters after the parenthesis. The kernel cuts the command to 15
    // characters, so "qemu-system-x86_64" would stand there as "qemu-system-x86" and a match on
    // the full name would fail.
    if (ppid == parent && text.compare(open + 1, 11, "qemu-system") == 0) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// Gone, or dead and waiting for its new parent to reap it.
bool Ended(pid_t pid) {
  const std::string text = ProcStat(pid);
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return true;
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  rest >> state;
  // A dead process keeps its stat entry until it is reaped, so the file being there does not mean
  // the process still runs.
  return state == 'Z' || state == 'X';
}

// Polls because QEMU is comhost's child, not this process's, and waitpid cannot wait for it.
bool EndsWithin(pid_t pid, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!Ended(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The names in a folder without "." and "..", so an empty folder gives an empty list. A folder
// that cannot be opened gives one too.
std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  return names;
}

// A port whose UART is QEMU's: however comhost ends, its QEMU ends with it
// and leaves no file behind; a stop by signal ends QEMU without the kill
// that follows a SIGTERM it does not heed.
TEST_F(ComhostFaults, QemuEndsWithComhostAndLeavesNoFiles) {
  const struct {
    int signal;
    int exitCode;  // -1: killed
  } kCases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGKILL, -1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(strsignal(c.signal));
    const char* saved = getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv gave; afterwards `saved` only
    // tells whether there was a value.
    const std::string before = saved != nullptr ? saved : "";
    setenv("TMPDIR", folder_.c_str(), 1);
    Comhost comhost({"--config", std::string(EXAMPLES_DIR) + "/pc-qemu-uart.reg", "--rfc2217", "COM1=0", "--rfc2217",
                     "COM2=0"});
    // comhost got its environment at the spawn, so the test's own TMPDIR can go back at once.
    if (saved != nullptr) {
      setenv("TMPDIR", before.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    ASSERT_TRUE(comhost.WaitForOutput("comhost: running")) << comhost.Out() << ::testing::PrintToString(comhost.ErrLines());
    // Has to be read while comhost runs: once it ends, QEMU gets another parent and the match on
    // the parent's id would miss it.
    const std::vector<pid_t> qemu = QemuChildren(comhost.Pid());
    ASSERT_EQ(qemu.size(), 1u);
    // The folder must be empty while QEMU still runs, because a comhost ended by SIGKILL gets no
    // chance to remove anything.
    EXPECT_EQ(FolderEntries(folder_), std::vector<std::string>{}) << "QEMU's files outlive its start";
    comhost.Signal(c.signal);
    EXPECT_EQ(comhost.Finish(), c.exitCode);
    EXPECT_TRUE(EndsWithin(qemu[0], kBound)) << "QEMU process " << qemu[0];
    EXPECT_EQ(FolderEntries(folder_), std::vector<std::string>{});
    // A line with this text would tell that QEMU had to be killed after it did not heed SIGTERM.
    for (const std::string& line : comhost.ErrLines()) {
      EXPECT_EQ(line.find("of SIGTERM; killed"), std::string::npos) << line;
    }
  }
}

}  // namespace
