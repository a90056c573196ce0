// A value-change dump (IEEE 1364's VCD) of one-bit signals, as GTKWave and
// sigrok read it: the header, the initial values, then each change under
// its time. Only real changes are written, and a time only when something
// changes at it. Times never go back in a dump: a change for an earlier time
// than the last written is written at that last time, and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace machine::uart16550 {

class VcdWriter {
 public:
  struct Header {
    std::string date;       // free text; empty: none
    std::string version;    // the program that wrote it
    std::string comment;    // empty: none
    std::string timescale = "1 ns";
    std::string scope = "top";  // one module holds every signal
  };

  // `out` must outlive the writer.
  VcdWriter(std::ostream& out, Header header, std::vector<std::string> signals);

  // Writes the header and the values at time 0. Call once, first.
  void Begin(const std::vector<bool>& initial);
  // `signal` takes `value` at `time` (timescale units).
  void Change(std::uint64_t time, std::size_t signal, bool value);
  // A last time stamp, so that a viewer shows the signals up to `time`.
  void Finish(std::uint64_t time);
  void Flush() { out_.flush(); }

  // Changes that came for a time before one already written.
  std::uint64_t Late() const { return late_; }
  std::size_t Signals() const { return names_.size(); }

  // The short code a signal goes by in the dump: printable ASCII from '!'
  // to '~', one character for the first 94 signals, then more.
  static std::string Identifier(std::size_t index);

 private:
  void WriteTime(std::uint64_t time);

  std::ostream& out_;
  const Header header_;
  const std::vector<std::string> names_;
  std::vector<std::string> ids_;
  std::vector<bool> values_;
  bool begun_ = false;
  std::uint64_t written_ = 0;  // the last time stamp written
  std::uint64_t late_ = 0;
};

}  // namespace machine::uart16550
