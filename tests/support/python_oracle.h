// Runs a Python reference script over a table of inputs and collects its answers,
// so that our codecs are checked against an implementation independent of ours.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/hex.h"  // to_hex, for the oracles' inputs and answers

namespace quorv::test {

// Runs `python3 <script> <op> <file>` where the file holds each input as a line of
// hexadecimal bytes; the script prints one line per input, "=" and hexadecimal bytes, or "ERR".
// Answers one entry per input (nullopt for "ERR"); fewer entries when the script fails.
std::vector<std::optional<std::string>> run_python_oracle(const std::string& script, const std::string& op,
                                                          const std::vector<std::string>& inputs);

}  // namespace quorv::test
