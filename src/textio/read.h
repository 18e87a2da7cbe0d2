#pragma once
// Reading input files: records in turn from the file's own position, or in
// blocks side by side, each from a position of its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "textio/error.h"
#include "textio/format.h"

namespace textio {

// Where a file's next line starts (a byte offset) and the number of the line
// last taken (0 before the first).
struct Position {
  std::size_t at = 0;
  int line_no = 0;
};

class InFile;

// Reading cursor over one record: each call takes the next data field.
// Asking for an integer from an F/E field, or a real from an I field, is a
// programming error (std::logic_error); bad text in a field is an InputError
// naming the file, line and columns. A real must be finite once converted:
// NaN, an infinity, or a value beyond the range of its type (which correct
// rounding makes infinite) stops the read with "... is not a finite number";
// a value too small for its type reads as a signed zero.
class RecordIn {
 public:
  int32_t i();   // an Iw field
  double d();    // an Fw.d or Ew.d field, as a double
  float f();     // an Fw.d or Ew.d field, rounded once from the text to single precision
  void skip(int n = 1);  // reads n fields (of any kind, still checked) and drops them

  // Where the field read last lies.
  FieldAt last_field() const;
  // Stops the read with an input error about the field read last (see
  // field_error), for a value that breaks a rule of the model.
  [[noreturn]] void reject(const std::string& message) const;

 private:
  friend class InFile;
  RecordIn(const InFile& file, Position& at, const Format& fmt);
  std::string_view next_field(Kind want_numeric_kind_of_field);
  const InFile& file_;
  Position& at_;         // moves on with every line the record takes
  const Format& fmt_;
  std::size_t pos_ = 0;  // next edit
  int col_ = 0;          // columns consumed on the current line
  std::string_view line_;
};

// An input file read whole at open. record(fmt) reads records in turn from
// the file's own position; record(fmt, at) reads from a position of the
// caller's, so that blocks of records can be read side by side, each from
// its own position (at_record), through a const file. Either way, every line
// a record reads (its first line and each continuation line) must hold
// something other than blanks and end with a line end (LF or CR LF): a blank
// line there, a last line cut short of its line end, or a line ended by a
// bare CR, is an InputError naming the file and line. Lines after the last record read are not looked
// at, and columns after a record's last field are ignored.
class InFile {
 public:
  // Throws InputError naming the file when it cannot be opened or read, or
  // is a directory.
  explicit InFile(const std::string& path);
  RecordIn record(const Format& fmt);        // starts a record on the file's next line
  RecordIn record(const Format& fmt, Position& at) const;  // starts a record at `at`, moving it on
  // The position of record k (from 0) of a file that holds from its first
  // line on records of `values` values each in format fmt. Past the end of
  // the file it stands at the end, so that a record read there fails as it
  // would after reading the records before it.
  Position at_record(const Format& fmt, int values, int64_t k) const;
  const std::string& name() const { return name_; }
  int line_number() const { return own_.line_no; }  // line last taken from the file's own position

 private:
  friend class RecordIn;
  void mark_lines();
  // The line at `at`, which moves past it; the line rules above, and the end
  // of the file, are InputErrors.
  std::string_view next_line(Position& at) const;
  struct FreeText {
    void operator()(char* p) const;
  };
  std::string name_;
  std::unique_ptr<char, FreeText> memory_;
  std::string_view text_;  // the file's bytes, in memory_
  Position own_;
  // Lines are marked once at open, when more than one thread may read, so
  // that a position is found without reading the lines before it; a large
  // text is cut into pieces marked side by side. A piece starts at line
  // first_line, byte at, holds `lines` lines, and line
  // first_line + n * kMarkEvery starts at byte marks[n].
  static constexpr int kMarkEvery = 64;
  struct Piece {
    std::size_t at = 0;
    int64_t first_line = 1;
    int64_t lines = 0;
    std::vector<std::size_t> marks;
  };
  std::vector<Piece> pieces_;
};

// Runs body(first, last) on consecutive blocks [first, last) covering
// [0, n) in order, one block per thread, side by side. When blocks throw,
// the exception of the first of them in order is rethrown once all have
// ended: a body that goes through its block in order thus reports what a
// plain loop over [0, n) would report first.
void in_blocks(int64_t n, const std::function<void(int64_t first, int64_t last)>& body);

}  // namespace textio
