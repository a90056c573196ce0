// What sigrok's UART decoder reads on one pin of a value-change dump
// (115200 baud, even parity), one annotation a line: the data bytes in hex,
// parity errors, warnings and breaks.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_command.h"

namespace test_support {

inline std::vector<std::string> DecodeUart(const std::string& vcd, const std::string& pin, const std::string& side) {
  const std::string command = "sigrok-cli -I vcd -i '" + vcd + "' -P uart:" + side + "=" + pin +
                              ":baudrate=115200:parity=even -A uart=" + side + "-data:" + side + "-parity-err:" + side +
                              "-warnings:" + side + "-break";
  int status = 0;
  const std::string out = RunCommand(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out << "(scripts/deps.sh installs sigrok-cli)";
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    lines.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return lines;
}

}  // namespace test_support
