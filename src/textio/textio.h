#pragma once
// The record notation: fixed-column text records described by a parenthesised
// list of edit descriptors (Iw, Fw.d, Ew.d, nX, k(...)), read and written with
// line continuation, plus free-format lines for messages.
//
//   static const textio::Format fmt("(I8,1X,F11.8,1X,I13)");
//   textio::InFile in("deflator.txt");
//   auto r = in.record(fmt);          // starts a record on the next line
//   r.skip(); float d = r.f(); int32_t h = r.i();
//
//   textio::OutFile out("x.txt");
//   { auto w = out.record(fmt13); for (...) w << value; }  // line ends with w
//
// A record that asks for more values than the format has data descriptors
// continues on a new line with the format's last top-level group, or with the
// whole format when it has no group.
//
// Large files are read and written in blocks of records side by side (OpenMP),
// with the bytes, values and errors of a plain loop:
//
//   textio::in_blocks(n, [&](int64_t first, int64_t last) {
//     auto at = in.at_record(fmt, values, first);   // a position of the block's own
//     for (int64_t k = first; k < last; ++k) { auto r = in.record(fmt, at); ... }
//   });
//   out.in_blocks(n, [&](int64_t first, int64_t last, textio::TextBuffer& text) {
//     for (int64_t k = first; k < last; ++k) { auto w = text.record(fmt); ... }
//   });

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace textio {

// Bad input data: names the file, the line (0 when no line applies) and what
// was wrong. The programs print "error: " + what() and exit with status 2.
class InputError : public std::runtime_error {
 public:
  InputError(std::string file, int line, const std::string& message);
  const std::string& file() const { return file_; }
  int line() const { return line_; }

 private:
  std::string file_;
  int line_;
};

// Where one field of an input file lies: its line and its first and last
// column, counted from 1.
struct FieldAt {
  int line = 0;
  int first = 0, last = 0;
};

// The input error for a value that breaks a rule of the model:
// "FILE:LINE: columns A-B: MESSAGE", the message naming the value and the
// rule, e.g. "price -2.5 is not positive".
InputError field_error(const std::string& file, const FieldAt& at, const std::string& message);

// The shortest text that reads back as v, for messages.
std::string number_text(double v);
std::string number_text(float v);
std::string number_text(int32_t v);

enum class Kind : uint8_t { I, F, E, X };

struct Edit {
  Kind kind;
  int w;  // field width, or the count of nX
  int d;  // digits after the point (F, E)
};

// A parsed record format, flattened into one pass of edit descriptors.
// Parse once and keep it (static const); parsing throws std::invalid_argument.
class Format {
 public:
  explicit Format(std::string_view text);
  const std::vector<Edit>& edits() const { return edits_; }
  // Index into edits() where a continuation line starts.
  std::size_t reversion() const { return reversion_; }
  const std::string& text() const { return text_; }
  // Lines that a record of `values` values takes (1 for none).
  int lines_for(int values) const;
  // Data field n (from 1) of a record that starts on `line`, for a message
  // about a value read earlier; the field must lie on the record's first
  // line (std::logic_error otherwise).
  FieldAt field(int n, int line) const;

 private:
  std::string text_;
  std::vector<Edit> edits_;
  std::size_t reversion_ = 0;
};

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
// line there, or a last line cut short of its line end, is an InputError
// naming the file and line. Lines after the last record read are not looked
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

class OutFile;
class TextBuffer;

// Writing cursor over one record; the line ends when the cursor is destroyed.
// A double for an I field or an int for an F/E field throws std::logic_error
// before anything is written. A value too wide for its field is w asterisks.
class RecordOut {
 public:
  ~RecordOut();
  RecordOut(const RecordOut&) = delete;
  RecordOut& operator=(const RecordOut&) = delete;
  RecordOut& operator<<(double v);   // Fw.d or Ew.d
  RecordOut& operator<<(int32_t v);  // Iw

 private:
  friend class OutFile;
  friend class TextBuffer;
  // Text goes to buf; a file (null for a TextBuffer) takes it over as it grows.
  RecordOut(std::string& buf, OutFile* file, const Format& fmt);
  const Edit& next_data_edit();  // emits pending blanks, continues lines
  std::string& buf_;
  OutFile* file_;
  const Format& fmt_;
  std::size_t pos_ = 0;
  int pending_blanks_ = 0;
};

// Where OutFile::in_blocks has a block format its records: a text of the
// block's own, kept in parts of about a megabyte (so that it never moves as
// it grows), or, when one block takes all, the file itself.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  RecordOut record(const Format& fmt);  // starts a record on a new line

 private:
  friend class OutFile;
  explicit TextBuffer(OutFile& file);
  std::vector<std::string> parts_;  // the text so far, in order; the last one grows
  OutFile* file_ = nullptr;         // the file, when the records go straight to it
};

// How an output file takes the place of the previous one.
enum class Replace {
  // Written under "<path>.tmp" in the same folder and renamed over path when
  // closed: a reader, or a run stopped part way, finds the previous file or
  // the new one whole, never a part.
  when_closed,
  // path itself, emptied at open and written as the lines come (logs that are
  // read while the run goes).
  at_open,
};

// An output file, buffered. Closing it completes it (for Replace::when_closed,
// the rename). A file still open when its holder goes is closed the same way,
// unless an exception is leaving the scope: then a Replace::when_closed file
// is dropped (its temporary removed, the previous file kept).
class OutFile {
 public:
  // Throws InputError naming path when it cannot be opened.
  explicit OutFile(const std::string& path, Replace how = Replace::when_closed);
  ~OutFile();
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;

  RecordOut record(const Format& fmt);  // starts a record on a new line
  void line(std::string_view text);     // one line of text as it stands
  // Records [0, n) formatted by body(first, last, text) in blocks side by
  // side, each block into a text of its own, then written in order: the bytes
  // are those of one loop over [0, n). Errors come as in_blocks gives them,
  // and then nothing of the records is written, unless one thread formats
  // them all: it writes straight through the file, as record() does.
  void in_blocks(int64_t n, const std::function<void(int64_t first, int64_t last, TextBuffer& text)>& body);
  void flush();                         // everything so far is on disk (in the temporary until closed)
  void close();                         // throws InputError when a write or the rename fails

 private:
  friend class RecordOut;
  friend class TextBuffer;
  void hand_over_if_full();
  void put(std::string_view text);  // whole lines, as they stand
  void drop();
  std::string name_;
  std::string tmp_;  // the temporary's path; empty for Replace::at_open
  std::FILE* fp_ = nullptr;
  std::string buf_;
  int exceptions_at_open_ = 0;
};

// Formatting of single fields, exposed for tests and free-format output.
// Ew.d: [-]0.ddddE+xx, or [-]0.dddd+xxx beyond an exponent of 99; right-aligned in w.
void format_e(std::string& out, double v, int w, int d);
void format_f(std::string& out, double v, int w, int d);
void format_i(std::string& out, int64_t v, int w);
// Parses one numeric field's text the way a record read does (blanks ignored,
// empty is 0, implied point from d). Returns false when it is not a number.
bool parse_real(std::string_view field, int d, double& out);
bool parse_real(std::string_view field, int d, float& out);
bool parse_int(std::string_view field, int32_t& out);

// Free-format line: a leading blank, then the items in order; numbers in
// their shortest round-trip form, separated from a preceding number by a blank.
class FreeLine {
 public:
  FreeLine() : s_(" ") {}
  FreeLine& operator<<(std::string_view text);
  FreeLine& operator<<(const char* text) { return *this << std::string_view(text); }
  FreeLine& operator<<(double v);
  FreeLine& operator<<(float v);
  FreeLine& operator<<(int v);
  const std::string& str() const { return s_; }

 private:
  void sep();
  std::string s_;
  bool last_number_ = false;
};

// Writes a free-format line to standard output and flushes it.
void print_line(const FreeLine& line);

}  // namespace textio
