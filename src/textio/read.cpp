// Reading input files: a file read whole at open with its lines marked, so
// that blocks of records can be read side by side from positions of their
// own; the rules every line of a record keeps; and the record cursor, which
// takes the fields in turn and names the columns of one that is wrong.

#include "textio/read.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/stat.h>

#include "parallel/parallel.h"
#include "textio/blocks.h"
#include "textio/numbers.h"

namespace textio {

namespace {

// A text shorter than this is searched for its lines by one thread: waking
// the others would cost more than they save.
constexpr std::size_t kSidePiece = std::size_t{16} << 20;

// A large text is held in whole huge pages, advised as such: the kernel
// fills them without a fault per 4 KB page, several times faster for the
// largest inputs.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

char* text_memory(std::size_t bytes) {
  if (bytes < kHugePage) return static_cast<char*>(std::malloc(bytes));
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, bytes);
#ifdef MADV_HUGEPAGE
  if (p) ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

// Where the line after the one that starts at `at` starts (the text's end
// after the last line).
std::size_t next_line_start(std::string_view text, std::size_t at) {
  const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
  return nl ? std::size_t(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
}

}  // namespace

void InFile::FreeText::operator()(char* p) const { std::free(p); }

InFile::InFile(const std::string& path) : name_(path) {
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Closer> fp(std::fopen(path.c_str(), "rb"));
  if (!fp) {
    const int err = errno;
    throw InputError(path, 0, err == ENOENT ? std::string("cannot open file")
                                            : "cannot open file (" + std::string(std::strerror(err)) + ")");
  }
  // A directory opens for reading but holds no text to read.
  struct stat st {};
  const bool known = fstat(fileno(fp.get()), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) throw InputError(path, 0, "is a directory, not a file");
  // Room for one more chunk than the size says, so that finding the end
  // does not move the text.
  std::size_t room = std::size_t{1} << 16;
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) room += static_cast<std::size_t>(st.st_size);
  // Read to the end whatever the size said, in case the file is not a
  // regular one.
  memory_.reset(text_memory(room));
  std::size_t have = 0;
  bool ok = true;
  for (;;) {
    if (!memory_) throw InputError(path, 0, "too large to hold in memory");
    std::size_t got = std::fread(memory_.get() + have, 1, room - have, fp.get());
    have += got;
    if (have < room) {
      ok = std::ferror(fp.get()) == 0;
      break;
    }
    std::unique_ptr<char, FreeText> more(text_memory(2 * room));
    if (more) std::memcpy(more.get(), memory_.get(), have);
    memory_ = std::move(more);
    room *= 2;
  }
  if (!ok) throw InputError(path, 0, "cannot read file (" + std::string(std::strerror(errno)) + ")");
  text_ = std::string_view(memory_.get(), have);
  mark_lines();
}

void InFile::mark_lines() {
  // Marks serve blocks read side by side; with one thread there is one
  // block, and a position is found from the file's start.
  const int threads = parallel::team_size();
  if (threads == 1 || text_.empty()) return;
  const int n = text_.size() < kSidePiece ? 1 : threads;
  pieces_.resize(std::size_t(n));
  // Piece p starts at the first line start at or after byte p * size / n
  // and ends where the next one starts. A line takes at least one byte, so
  // a piece holds at most one mark per kMarkEvery bytes: room for that many
  // is made before the region (pages that no mark reaches stay untouched).
  auto start_from = [&](int p) {
    const std::size_t b = text_.size() / std::size_t(n) * std::size_t(p);
    return p == n ? text_.size() : b == 0 ? 0 : next_line_start(text_, b - 1);
  };
  for (int p = 0; p < n; ++p) {
    Piece& piece = pieces_[std::size_t(p)];
    piece.at = start_from(p);
    piece.end = start_from(p + 1);
    piece.marks = std::make_unique_for_overwrite<std::size_t[]>((piece.end - piece.at) / kMarkEvery + 1);
  }
  parallel::region(
      [&] {
#pragma omp for schedule(static, 1) nowait
        for (int p = 0; p < n; ++p) {
          Piece& piece = pieces_[std::size_t(p)];
          for (std::size_t at = piece.at; at < piece.end; at = next_line_start(text_, at)) {
            if (piece.lines % kMarkEvery == 0) piece.marks[std::size_t(piece.lines / kMarkEvery)] = at;
            ++piece.lines;
          }
        }
      },
      n > 1);
  for (std::size_t p = 1; p < pieces_.size(); ++p)
    pieces_[p].first_line = pieces_[p - 1].first_line + pieces_[p - 1].lines;
}

Position InFile::at_record(const Format& fmt, int values, int64_t k) const {
  const int64_t line = k * fmt.lines_for(values) + 1;
  if (k < 0 || line > std::numeric_limits<int>::max())
    throw std::logic_error(name_ + ": no record " + std::to_string(k) + " (lines are counted in an int)");
  // From the nearest line start known before it: a mark of the last piece
  // that starts at or before the line, or the file's start.
  std::size_t at = 0;
  int64_t n = 1;
  auto after = std::upper_bound(pieces_.begin(), pieces_.end(), line,
                                [](int64_t l, const Piece& p) { return l < p.first_line; });
  if (after != pieces_.begin()) {
    const Piece& p = *(after - 1);
    const int64_t marks = (p.lines + kMarkEvery - 1) / kMarkEvery;
    const int64_t m = std::min((line - p.first_line) / kMarkEvery, marks - 1);
    at = m < 0 ? p.at : p.marks[std::size_t(m)];
    n = p.first_line + std::max<int64_t>(m, 0) * kMarkEvery;
  }
  for (; n < line && at < text_.size(); ++n) at = next_line_start(text_, at);
  return Position{at, int(line - 1)};
}

std::string_view InFile::next_line(Position& at) const {
  if (at.at >= text_.size()) throw InputError(name_, at.line_no + 1, "end of file: expected another line");
  const char* begin = text_.data() + at.at;
  std::size_t left = text_.size() - at.at;
  const void* nl = std::memchr(begin, '\n', left);
  ++at.line_no;
  if (!nl) {
    // Lines ended by a bare CR (old Mac text) make the rest of the file one
    // line without an end.
    if (std::memchr(begin, '\r', left))
      throw InputError(name_, at.line_no,
                       "the line ends in a bare CR (carriage return without line feed); lines must end in LF or CR LF");
    // A copy or a write that was interrupted leaves the file ending inside a
    // line; the missing columns must not read as blanks.
    throw InputError(name_, at.line_no, "the line has no line end: the file ends in the middle of a line");
  }
  std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
  at.at += len + 1;
  if (len > 0 && begin[len - 1] == '\r') --len;
  // A blank line would read as a record of zeros and shift every later
  // record. (From the end: a record's line seldom ends in a blank.)
  std::size_t k = len;
  while (k > 0 && (begin[k - 1] == ' ' || begin[k - 1] == '\t')) --k;
  if (k == 0) throw InputError(name_, at.line_no, "blank line where a record is expected");
  return std::string_view(begin, len);
}

RecordIn InFile::record(const Format& fmt) { return RecordIn(*this, own_, fmt); }

RecordIn InFile::record(const Format& fmt, Position& at) const { return RecordIn(*this, at, fmt); }

void in_blocks(int64_t n, const std::function<void(int64_t first, int64_t last)>& body) {
  run_blocks(n, block_count(n), [&](int, int64_t first, int64_t last) { body(first, last); });
}

RecordIn::RecordIn(const InFile& file, Position& at, const Format& fmt) : file_(file), at_(at), fmt_(fmt) {
  if (at_.at >= file_.text_.size())
    throw InputError(file_.name_, at_.line_no + 1, "end of file: expected a record in format " + fmt_.text());
  line_ = file_.next_line(at_);
}

// `want` is I for i(), F for d() and f(), X for skip() (any data field).
std::string_view RecordIn::next_field(Kind want) {
  const auto& edits = fmt_.edits();
  for (;;) {
    if (pos_ == edits.size()) {
      if (at_.at >= file_.text_.size())
        throw InputError(file_.name_, at_.line_no + 1,
                         "end of file: the record in format " + fmt_.text() + " needs another line");
      line_ = file_.next_line(at_);
      pos_ = fmt_.reversion();
      col_ = 0;
    }
    const Edit& e = edits[pos_];
    if (e.kind == Kind::X) {
      col_ += e.w;
      ++pos_;
      continue;
    }
    bool want_int = want == Kind::I;
    bool want_real = want == Kind::F || want == Kind::E;
    if ((want_int && e.kind != Kind::I) || (want_real && e.kind == Kind::I))
      throw std::logic_error("format " + fmt_.text() + ": field " + std::to_string(pos_ + 1) + " is " + edit_name(e) +
                             ", read as " + (want_int ? "an integer" : "a real"));
    ++pos_;
    auto start = std::min(static_cast<std::size_t>(col_), line_.size());
    col_ += e.w;
    return line_.substr(start, static_cast<std::size_t>(e.w));
  }
}

namespace {

[[noreturn]] void bad_field(const InFile& file, int line, int col_end, const Edit& e, std::string_view field,
                            const char* expected) {
  int first = col_end - e.w + 1;
  throw InputError(file.name(), line,
                   "columns " + std::to_string(first) + "-" + std::to_string(col_end) + ": expected " + expected +
                       " (" + edit_name(e) + "), found " + quoted(field));
}

// A real that converts to NaN or an infinity: written so, or beyond the
// range of the type it is read into.
[[noreturn]] void not_finite(const InFile& file, int line, int col_end, const Edit& e, std::string_view field,
                             const char* type) {
  const auto b = field.find_first_not_of(' ');
  const auto l = field.find_last_not_of(' ');
  const std::string text(field.substr(b, l - b + 1));
  const bool written = text.find_first_of("0123456789") == std::string::npos;
  throw field_error(file.name(), FieldAt{line, col_end - e.w + 1, col_end},
                    quoted(text) + " is not a finite number" +
                        (written ? std::string() : std::string(" (beyond the range of ") + type + ")"));
}

template <class T>
T read_real(const InFile& file, int line, int col_end, const Edit& e, std::string_view field) {
  T v{};
  if (!parse_real(field, e.d, v)) bad_field(file, line, col_end, e, field, "a real number");
  if (!std::isfinite(v))
    not_finite(file, line, col_end, e, field, sizeof(T) == sizeof(float) ? "single precision" : "double precision");
  return v;
}

}  // namespace

int32_t RecordIn::i() {
  std::string_view field = next_field(Kind::I);
  const Edit& e = fmt_.edits()[pos_ - 1];
  int32_t v = 0;
  switch (scan_int(field, v)) {
    case IntStatus::ok:
      return v;
    case IntStatus::overflow:
      bad_field(file_, at_.line_no, col_, e, field, "an integer within 32 bits");
    default:
      bad_field(file_, at_.line_no, col_, e, field, "an integer");
  }
}

double RecordIn::d() {
  std::string_view field = next_field(Kind::F);
  return read_real<double>(file_, at_.line_no, col_, fmt_.edits()[pos_ - 1], field);
}

float RecordIn::f() {
  std::string_view field = next_field(Kind::F);
  return read_real<float>(file_, at_.line_no, col_, fmt_.edits()[pos_ - 1], field);
}

FieldAt RecordIn::last_field() const {
  // The data edit read last is the one before pos_ and ends at col_: the X
  // edits after it are taken only with the next field.
  if (pos_ == 0 || fmt_.edits()[pos_ - 1].kind == Kind::X)
    throw std::logic_error("format " + fmt_.text() + ": no field read on this line");
  return FieldAt{at_.line_no, col_ - fmt_.edits()[pos_ - 1].w + 1, col_};
}

void RecordIn::reject(const std::string& message) const {
  throw field_error(file_.name(), last_field(), message);
}

void RecordIn::skip(int n) {
  for (int k = 0; k < n; ++k) {
    std::string_view field = next_field(Kind::X);
    const Edit& e = fmt_.edits()[pos_ - 1];
    if (e.kind == Kind::I) {
      int32_t v;
      if (scan_int(field, v) != IntStatus::ok) bad_field(file_, at_.line_no, col_, e, field, "an integer");
    } else {
      read_real<double>(file_, at_.line_no, col_, e, field);
    }
  }
}

}  // namespace textio
