/*
 * Sends command lines over a socket and pairs each with its answer. The calling thread writes and
 * then sleeps on answered_, while the reader thread cuts the incoming stream into lines, queues
 * answers and passes interrupt reports to the callback. Pairing rests on order alone, so
 * commandMutex_ stays held from the send until the answer is taken.
 */
#include "machine/qemu/qtest_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace machine::qemu {

namespace {

// QEMU answers in tens of microseconds; a loaded host may stall it for a
// while, but one that stays silent this long is taken as gone.
constexpr auto kAnswerBound = std::chrono::seconds(30);

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

QtestClient::QtestClient(int fd, IrqReport report) : fd_(fd), report_(std::move(report)) {
  reader_ = std::thread([this] { Run(); });
}

QtestClient::~QtestClient() {
  // The shutdown ends the reader's blocking read, so join can return; closing comes last because
  // the reader uses fd_ until then.
  shutdown(fd_, SHUT_RDWR);
  reader_.join();
  close(fd_);
}

std::optional<std::string> QtestClient::Command(const std::string& line) {
  std::lock_guard<std::mutex> one(commandMutex_);
  {
    // Released before sending and waiting, since the reader needs mutex_ to queue the answer.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!alive_) return std::nullopt;
    ++commands_;
  }
  const std::string text = line + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::unique_lock<std::mutex> hold(mutex_);
  if (!answered_.wait_for(hold, kAnswerBound, [this] { return !answers_.empty() || !alive_; }) ||
      answers_.empty()) {
    alive_ = false;  // an answer arriving later would pair with the wrong command
    return std::nullopt;
  }
  std::string answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<std::uint8_t> QtestClient::Inb(unsigned port) {
  char line[32];
  std::snprintf(line, sizeof line, "inb 0x%x", port);
  const auto answer = Command(line);
  if (!answer || !StartsWith(*answer, "OK ")) return std::nullopt;
  // For "OK 0x0060" parsing starts at "0x0060", and base 16 accepts the prefix, giving 0x60.
  return static_cast<std::uint8_t>(std::strtoul(answer->c_str() + 3, nullptr, 16));
}

bool QtestClient::Outb(unsigned port, std::uint8_t value) {
  char line[32];
  std::snprintf(line, sizeof line, "outb 0x%x 0x%x", port, value);
  const auto answer = Command(line);
  return answer && *answer == "OK";
}

bool QtestClient::Alive() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return alive_;
}

std::uint64_t QtestClient::Commands() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return commands_;
}

void QtestClient::Run() {
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // A read may end in mid-line: "OK\nIRQ ra" hands on "OK" and keeps "IRQ ra" in pending for the
    // next read.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      Take(pending.substr(start, end - start));
    }
    pending.erase(0, start);
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // Wakes a command still waiting, which then returns nothing instead of sitting out the bound.
  alive_ = false;
  answered_.notify_all();
}

void QtestClient::Take(const std::string& line) {
  if (StartsWith(line, "IRQ raise ") || StartsWith(line, "IRQ lower ")) {
    // Both prefixes are ten characters long, so the number starts at index 10 and index 4 tells
    // raise from lower. The callback must not issue a command: its answer could only be read by
    // this same thread.
    if (report_) report_(static_cast<unsigned>(std::strtoul(line.c_str() + 10, nullptr, 10)), line[4] == 'r');
    return;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  answers_.push_back(line);
  answered_.notify_all();
}

}  // namespace machine::qemu
