#pragma once
// Helpers of the loader tests: a scratch data directory that the test runs
// in, fixture files written through the record notation, and checks of the
// input errors that the loaders raise.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"
#include "textio/textio.h"

namespace loading_test {

using support::read_lines;
using support::ScratchDir;  // a fresh directory, the working directory for its lifetime

// Writes n records under fmt; fill(i, record) puts the values of record i.
template <class Fill>
void write_records(const std::string& name, const char* fmt, int n, Fill&& fill) {
  const textio::Format format(fmt);
  textio::OutFile out(name);
  for (int i = 1; i <= n; ++i) {
    auto r = out.record(format);
    fill(i, r);
  }
  out.close();
}

// One field of a fixed-column line, columns first to last counted from 1.
inline std::string columns(const std::string& line, int first, int last) {
  return line.substr(std::size_t(first - 1), std::size_t(last - first + 1));
}

inline std::string e15_7(double v) {
  std::string s;
  textio::format_e(s, v, 15, 7);
  return s;
}

// Runs fn and expects an input error naming file and line whose message
// contains every one of the given fragments.
template <class Fn>
void expect_input_error(Fn&& fn, const std::string& file, int line, std::vector<std::string> fragments) {
  try {
    fn();
    ADD_FAILURE() << "no input error; expected one from " << file;
  } catch (const textio::InputError& e) {
    EXPECT_EQ(e.file(), file) << e.what();
    EXPECT_EQ(e.line(), line) << e.what();
    for (const auto& f : fragments) EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
  }
}

}  // namespace loading_test
