/*
 * Writes one-bit signals to a stream as value-change dump text, keeping each signal's last value
 * and the last time stamp so that repeats can be left out. Begin must come first: until then
 * Change and Finish do nothing. Signals are addressed by their index in the constructor's list.
 */
#include "machine/uart16550/vcd_writer.h"

#include <utility>

namespace machine::uart16550 {

namespace {

constexpr char kFirstId = '!';
constexpr std::size_t kIdChars = '~' - '!' + 1;

}  // namespace

VcdWriter::VcdWriter(std::ostream& out, Header header, std::vector<std::string> signals)
    : out_(out), header_(std::move(header)), names_(std::move(signals)), values_(names_.size(), false) {
  for (std::size_t i = 0; i < names_.size(); ++i) ids_.push_back(Identifier(i));
}

std::string VcdWriter::Identifier(std::size_t index) {
  std::string id;
  // Base 94, lowest digit first; the decrement lets each longer code start afresh, so index 93
  // gives ~ and 94 gives !!.
  do {
    id += static_cast<char>(kFirstId + index % kIdChars);
    index /= kIdChars;
  } while (index-- > 0);
  return id;
}

void VcdWriter::Begin(const std::vector<bool>& initial) {
  if (begun_) return;
  begun_ = true;
  if (!header_.date.empty()) out_ << "$date\n  " << header_.date << "\n$end\n";
  if (!header_.version.empty()) out_ << "$version\n  " << header_.version << "\n$end\n";
  if (!header_.comment.empty()) out_ << "$comment\n  " << header_.comment << "\n$end\n";
  out_ << "$timescale " << header_.timescale << " $end\n";
  out_ << "$scope module " << header_.scope << " $end\n";
  for (std::size_t i = 0; i < names_.size(); ++i) out_ << "$var wire 1 " << ids_[i] << ' ' << names_[i] << " $end\n";
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (std::size_t i = 0; i < names_.size(); ++i) {
    values_[i] = i < initial.size() && initial[i];
    out_ << (values_[i] ? '1' : '0') << ids_[i] << '\n';
  }
  out_ << "$end\n";
}

void VcdWriter::WriteTime(std::uint64_t time) {
  // With 500 written, a change for 480 goes out under #500 and adds one to late_.
  if (time < written_) {
    ++late_;
    return;
  }
  if (time == written_) return;
  written_ = time;
  out_ << '#' << time << '\n';
}

void VcdWriter::Change(std::uint64_t time, std::size_t signal, bool value) {
  if (!begun_ || signal >= names_.size()) return;
  // Tested before WriteTime, so a repeated value neither writes a stamp nor counts as late.
  if (values_[signal] == value) return;
  WriteTime(time);
  values_[signal] = value;
  out_ << (value ? '1' : '0') << ids_[signal] << '\n';
}

void VcdWriter::Finish(std::uint64_t time) {
  if (!begun_) return;
  // An earlier or equal time adds no stamp and isn't counted as late; the stream is flushed either
  // way.
  if (time > written_) {
    written_ = time;
    out_ << '#' << time << '\n';
  }
  out_.flush();
}

}  // namespace machine::uart16550
