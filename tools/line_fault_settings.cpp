/*
 * Turns the texts for line faults and wiring into the numbers and bit masks the 16550 model takes.
 * They travel in two steps: ApplyLineFaultOptions checks the options of a --line argument and
 * writes them to the port's registry key, and ReadLineSideFaults reads that key into the port's
 * configuration. Both steps use the same parsers for rates, clock offset and wiring, so a text
 * accepted as an option is accepted again when read. FaultStream separately derives a number from
 * a port's name to keep the ports' random draws apart.
 */
#include "tools/line_fault_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "machine/uart16550/registers.h"
#include "platform/host/registry.h"

namespace tools {

using machine::uart16550::LineFaults;
using machine::uart16550::LineMapping;
namespace Msr = machine::uart16550::Msr;
namespace Mcr = machine::uart16550::Mcr;

namespace {

// One row ties a registry value, its option spelling and the field it fills, so the reader and the
// option writer work from the same table.
struct RateValue {
  const char* name;    // of the registry value
  const char* option;  // of the --line option
  double LineFaults::*field;
};
constexpr RateValue kRates[] = {
    {"BitErrorRate", "ber", &LineFaults::bitErrorRate}, {"DropRate", "drop", &LineFaults::dropRate},
    {"OverrunRate", "overrun", &LineFaults::overrunRate}, {"BreakRate", "break", &LineFaults::breakRate},
    {"GlitchRate", "glitch", &LineFaults::glitchRate},
};
constexpr char kClockOffset[] = "ClockOffset";
constexpr char kFaultSeed[] = "FaultSeed";
constexpr char kWiring[] = "Wiring";
constexpr double kClockOffsetLimit = 50;  // percent

// The whole text as a finite number, or nothing.
std::optional<double> Number(const std::string& text) {
  // strtod skips leading white space, so it is refused here; trailing characters are caught by the
  // end check below.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // look like a failure.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Refuses 1e999 (out of range), 0.5x (stops before the end), and inf or nan, which strtod
  // accepts as numbers.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Both ends of the range are allowed. *rate is written only on success.
bool ParseRate(const std::string& text, double* rate, std::string* why) {
  const std::optional<double> value = Number(text);
  if (!value || *value < 0 || *value > 1) {
    *why = "a probability from 0 to 1, such as 1e-5";
    return false;
  }
  *rate = *value;
  return true;
}

// The percent sign is optional and the result is a fraction: -3.5 and -3.5% both give -0.035. A
// lone % leaves an empty text, which Number refuses.
bool ParseClockOffset(std::string text, double* fraction, std::string* why) {
  if (!text.empty() && text.back() == '%') text.pop_back();
  const std::optional<double> value = Number(text);
  if (!value || std::fabs(*value) > kClockOffsetLimit) {
    *why = "the receiver's clock off its rate in percent, from -50 to 50, such as -3.5";
    return false;
  }
  *fraction = *value / 100;
  return true;
}

bool ParseSeed(const std::string& text, DWORD* seed) {
  // Digits only, because strtoull would take a minus sign and wrap the value. Ten digits are
  // enough for 4294967295 and cannot overflow 64 bits; 9999999999 gets past here and is refused by
  // the comparison below.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return false;
  *seed = static_cast<DWORD>(value);
  return true;
}

// An output and the mapping's mask of the inputs it drives.
struct Output {
  const char* name;
  std::uint8_t LineMapping::*field;
};
constexpr Output kOutputs[] = {{"dtr", &LineMapping::fromDtr},
                               {"rts", &LineMapping::fromRts},
                               {"out1", &LineMapping::fromOut1},
                               {"out2", &LineMapping::fromOut2}};
// An input and its bit in the modem status register.
struct Input {
  const char* name;
  std::uint8_t bit;
};
constexpr Input kInputs[] = {{"cts", Msr::kCts}, {"dsr", Msr::kDsr}, {"ri", Msr::kRi}, {"dcd", Msr::kDcd}};

}  // namespace

// Two names stand for whole wirings; anything else is read as pairs collected in a local mapping,
// so *wiring stays untouched on failure. For rts-cts+dtr-dsr+dtr-ri, fromRts holds the CTS bit and
// fromDtr the DSR and RI bits.
bool ParseWiring(const std::string& text, LineMapping* wiring, std::string* why) {
  const std::string lower = Lower(text);
  if (lower == "null-modem") {
    *wiring = machine::uart16550::kNullModemLines;
    return true;
  }
  if (lower == "none") {
    *wiring = machine::uart16550::kNoLines;
    return true;
  }
  LineMapping mapping{};
  std::istringstream pairs(lower);
  std::string pair;
  bool any = false;
  while (std::getline(pairs, pair, '+')) {
    const auto dash = pair.find('-');
    const Output* output = nullptr;
    const Input* input = nullptr;
    // Without a dash both pointers stay null and the pair is refused. Text after the first dash
    // must match whole, so rts-cts-ri fails on cts-ri.
    if (dash != std::string::npos) {
      for (const Output& o : kOutputs) {
        if (pair.substr(0, dash) == o.name) output = &o;
      }
      for (const Input& i : kInputs) {
        if (pair.substr(dash + 1) == i.name) input = &i;
      }
    }
    if (output == nullptr || input == nullptr) {
      *why = "\"" + pair + "\" is no OUT-IN pair; the wiring is null-modem, none, or pairs such as "
             "rts-cts+dtr-dsr+dtr-ri (outputs dtr, rts, out1, out2; inputs cts, dsr, ri, dcd)";
      return false;
    }
    // Or-ing lets one output drive several inputs, and a repeated pair changes nothing.
    mapping.*(output->field) |= input->bit;
    any = true;
  }
  // getline yields no last empty piece, so a trailing '+' passes the loop unnoticed and is caught
  // here; an empty text never enters the loop.
  if (!any || (!lower.empty() && lower.back() == '+')) {
    *why = "empty; the wiring is null-modem, none, or pairs such as rts-cts+dtr-dsr+dtr-ri";
    return false;
  }
  *wiring = mapping;
  return true;
}

// The port's line and uart must be filled in before the call, as the last checks depend on them. A
// failure can leave *out partly changed.
bool ReadLineSideFaults(TypedValues& values, const std::string& key, PortConfig* out, std::string* error) {
  std::vector<std::pair<const RateValue*, std::string>> rates;
  for (const RateValue& rate : kRates) {
    if (auto text = values.Text(rate.name)) rates.emplace_back(&rate, *text);
  }
  const std::optional<std::string> clock = values.Text(kClockOffset);
  const std::optional<DWORD> seed = values.Dword(kFaultSeed);
  const std::optional<std::string> wiring = values.Text(kWiring);
  // One check covers all the reads above, before any text is parsed.
  if (!values.ok()) return false;
  std::string why;
  for (const auto& [rate, text] : rates) {
    if (!ParseRate(text, &(out->faults.*(rate->field)), &why)) {
      *error = ValueError(key, rate->name, ShownText(text), why);
      return false;
    }
  }
  if (clock && !ParseClockOffset(*clock, &out->faults.clockSkew, &why)) {
    *error = ValueError(key, kClockOffset, ShownText(*clock), why);
    return false;
  }
  // A missing seed becomes 0, whereas a missing rate, clock offset or wiring leaves the field as
  // it was.
  out->faults.seed = seed.value_or(0);
  if (wiring && !ParseWiring(*wiring, &out->wiring, &why)) {
    *error = ValueError(key, kWiring, ShownText(*wiring), why);
    return false;
  }
  // Host lines carry no modem lines of their own to wire.
  if (wiring && out->line != LineKind::Loopback && out->line != LineKind::NullModem) {
    *error = ValueError(key, kWiring, ShownText(*wiring), "only a loopback plug or a null-modem cable has a wiring");
    return false;
  }
  if (out->uart == UartKind::Qemu && (out->faults.Any() || wiring)) {
    *error = ValueError(key, out->faults.Any() ? "Uart" : kWiring, "\"qemu\"",
                        "line faults and a wiring need the 16550 model (\"Uart\"=\"model\")");
    return false;
  }
  return true;
}

// Each option is written as soon as it passes, so when a later one fails, those before it are
// already in the key.
bool ApplyLineFaultOptions(const std::string& options, const std::string& key, std::string* why) {
  std::istringstream items(options);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto equals = item.find('=');
    const std::string name = Lower(item.substr(0, equals));
    const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
    if (equals == std::string::npos || value.empty()) {
      *why = "\"" + item + "\": expected NAME=VALUE (ber, drop, overrun, break, glitch, clock, seed, wiring)";
      return false;
    }
    std::string reason;
    bool known = false;
    for (const RateValue& rate : kRates) {
      if (name != rate.option) continue;
      known = true;
      double parsed = 0;
      if (!ParseRate(value, &parsed, &reason)) {
        *why = item + ": " + reason;
        return false;
      }
      // The text goes in as typed, not the parsed number; the parse here is only a check, and
      // ReadLineSideFaults converts the text itself.
      host::SetRegistryString(key, rate.name, value);
    }
    // The inner loop's continue cannot reach the outer loop, so the flag keeps a rate from falling
    // through to the unknown-name error.
    if (known) continue;
    if (name == "clock") {
      double parsed = 0;
      if (!ParseClockOffset(value, &parsed, &reason)) {
        *why = item + ": " + reason;
        return false;
      }
      host::SetRegistryString(key, kClockOffset, value);
    } else if (name == "seed") {
      DWORD seed = 0;
      if (!ParseSeed(value, &seed)) {
        *why = item + ": a seed from 0 to 4294967295";
        return false;
      }
      // Stored as a dword, the type ReadLineSideFaults asks for.
      host::SetRegistryDword(key, kFaultSeed, seed);
    } else if (name == "wiring") {
      LineMapping parsed{};
      if (!ParseWiring(value, &parsed, &reason)) {
        *why = item + ": " + reason;
        return false;
      }
      host::SetRegistryString(key, kWiring, value);
    } else {
      *why = "\"" + name + "\" is no line option (ber, drop, overrun, break, glitch, clock, seed, wiring)";
      return false;
    }
  }
  // A trailing comma gives getline no further item, so it is caught here; an empty item between
  // two commas already failed for want of an '='.
  if (options.empty() || options.back() == ',') {
    *why = "a ',' with no option after it";
    return false;
  }
  return true;
}

// Upper case first, so com1 and COM1 share a stream. The hash is spelled out because std::hash may
// differ between libraries, and draws are to repeat. The multiplication wraps modulo 2^64, which
// is defined for unsigned types.
std::uint64_t FaultStream(const std::string& portName) {
  std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
  for (const char c : Upper(portName)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

}  // namespace tools
