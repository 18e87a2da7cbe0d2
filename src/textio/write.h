#pragma once
// Writing output files: records in turn, or formatted in blocks side by side
// and written in order; a file takes the previous one's place whole.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "textio/format.h"

namespace textio {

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
  // path itself, kept as it is (created empty when missing), the lines added
  // at its end: a log kept over runs, or a file that must only exist.
  append,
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
  void close();                         // throws InputError, with the system's reason, when a write or the rename fails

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

}  // namespace textio
