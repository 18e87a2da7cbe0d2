// Writing output files: a buffered file that takes the previous one's place
// whole (through a temporary renamed when closed), records formatted in
// blocks side by side and written in order, and the record cursor that
// writes the fields and continues lines.

#include "textio/write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "textio/blocks.h"
#include "textio/error.h"
#include "textio/numbers.h"

namespace textio {

namespace {

// OutFile hands its buffer to the OS once it holds this much.
constexpr std::size_t kFlushAt = std::size_t{1} << 20;

// Index of the data edit (not X) that the next value written from edit p on
// takes, reverting at the end of the list; nothing is consumed.
std::size_t data_edit_from(const Format& fmt, std::size_t p) {
  const auto& edits = fmt.edits();
  for (;;) {
    if (p == edits.size()) p = fmt.reversion();
    if (edits[p].kind != Kind::X) return p;
    ++p;
  }
}

// One step of handing text to the system (a write, a flush, the close):
// whether call() succeeded. The first step of a hand-over to fail leaves its
// reason (errno as that call left it) in err, for the message.
template <class Call>
bool step(int& err, Call&& call) {
  errno = 0;
  const bool ok = call();
  if (!ok && err == 0) err = errno;
  return ok;
}

bool write_all(std::FILE* fp, std::string_view text, int& err) {
  return step(err, [&] { return text.empty() || std::fwrite(text.data(), 1, text.size(), fp) == text.size(); });
}

// A full disk, a quota or a lost device: the message says which.
InputError write_failed(const std::string& file, int err) {
  return InputError(file, 0, err == 0 ? std::string("write failed") : "write failed: " + std::string(std::strerror(err)));
}

}  // namespace

void OutFile::hand_over_if_full() {
  if (buf_.size() < kFlushAt || !fp_) return;
  int err = 0;
  bool ok = write_all(fp_, buf_, err);
  buf_.clear();
  if (!ok) throw write_failed(name_, err);
}

void OutFile::put(std::string_view text) {
  // A large text goes straight after the buffer, not through it.
  if (buf_.size() + text.size() < kFlushAt) {
    buf_.append(text);
    return;
  }
  int err = 0;
  bool ok = write_all(fp_, buf_, err);
  buf_.clear();
  ok = write_all(fp_, text, err) && ok;
  if (!ok) throw write_failed(name_, err);
}

TextBuffer::TextBuffer(OutFile& file) : file_(&file) {}

RecordOut TextBuffer::record(const Format& fmt) {
  if (file_) return file_->record(fmt);
  // A new part once the last holds a megabyte: a record never spans two.
  if (parts_.empty() || parts_.back().size() >= kFlushAt) {
    parts_.emplace_back();
    parts_.back().reserve(kFlushAt + 4096);
  }
  return RecordOut(parts_.back(), nullptr, fmt);
}

void OutFile::in_blocks(int64_t n, const std::function<void(int64_t first, int64_t last, TextBuffer& text)>& body) {
  if (!fp_) throw std::logic_error("records written to closed file " + name_);
  const int blocks = block_count(n);
  if (blocks == 1) {
    TextBuffer file(*this);
    body(0, n, file);
    return;
  }
  std::vector<TextBuffer> texts(static_cast<std::size_t>(blocks));
  run_blocks(n, blocks, [&](int b, int64_t first, int64_t last) { body(first, last, texts[std::size_t(b)]); });
  for (const auto& t : texts)
    for (const auto& part : t.parts_) put(part);
}

OutFile::OutFile(const std::string& path, Replace how)
    : name_(path), exceptions_at_open_(std::uncaught_exceptions()) {
  // A folder in the target's place would stop the rename only at the end.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw InputError(path, 0, "cannot open file for writing: it is a folder");
  if (how == Replace::when_closed) tmp_ = path + ".tmp";
  const std::string& open_path = tmp_.empty() ? name_ : tmp_;
  fp_ = std::fopen(open_path.c_str(), how == Replace::append ? "ab" : "wb");
  if (!fp_) throw InputError(path, 0, std::string("cannot open file for writing: ") + std::strerror(errno));
  // A file only appended to takes a line now and then.
  if (how != Replace::append) buf_.reserve(kFlushAt + 4096);
}

OutFile::~OutFile() {
  if (!fp_) return;
  if (!tmp_.empty() && std::uncaught_exceptions() > exceptions_at_open_) {
    drop();
    return;
  }
  try {
    close();
  } catch (...) {
    // A destructor cannot report; close() explicitly to see write errors.
  }
}

RecordOut OutFile::record(const Format& fmt) {
  if (!fp_) throw std::logic_error("record written to closed file " + name_);
  return RecordOut(buf_, this, fmt);
}

void OutFile::line(std::string_view text) {
  if (!fp_) throw std::logic_error("line written to closed file " + name_);
  buf_.append(text);
  buf_ += '\n';
  hand_over_if_full();
}

void OutFile::flush() {
  if (!fp_) return;
  int err = 0;
  bool ok = write_all(fp_, buf_, err);
  buf_.clear();
  ok = step(err, [&] { return std::fflush(fp_) == 0; }) && ok;
  if (!ok) throw write_failed(name_, err);
}

void OutFile::close() {
  if (!fp_) return;
  std::FILE* fp = fp_;
  int err = 0;
  bool ok = write_all(fp, buf_, err);
  buf_.clear();
  fp_ = nullptr;
  ok = step(err, [&] { return std::fclose(fp) == 0; }) && ok;
  if (!ok) {
    if (!tmp_.empty()) std::remove(tmp_.c_str());
    throw write_failed(name_, err);
  }
  if (!tmp_.empty() && std::rename(tmp_.c_str(), name_.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    std::remove(tmp_.c_str());
    throw InputError(name_, 0, "cannot replace the file with " + tmp_ + ": " + why);
  }
}

// The file is abandoned: what was written goes, the previous file stays.
void OutFile::drop() {
  std::fclose(fp_);
  fp_ = nullptr;
  buf_.clear();
  std::remove(tmp_.c_str());
}

RecordOut::RecordOut(std::string& buf, OutFile* file, const Format& fmt) : buf_(buf), file_(file), fmt_(fmt) {}

RecordOut::~RecordOut() { buf_ += '\n'; }

const Edit& RecordOut::next_data_edit() {
  const auto& edits = fmt_.edits();
  for (;;) {
    if (pos_ == edits.size()) {
      buf_ += '\n';
      pos_ = fmt_.reversion();
      pending_blanks_ = 0;
    }
    const Edit& e = edits[pos_++];
    if (e.kind == Kind::X) {
      pending_blanks_ += e.w;
      continue;
    }
    if (pending_blanks_ > 0) {
      buf_.append(static_cast<std::size_t>(pending_blanks_), ' ');
      pending_blanks_ = 0;
    }
    return e;
  }
}

RecordOut& RecordOut::operator<<(double v) {
  const auto& edits = fmt_.edits();
  // Check the kind before anything is emitted for this value.
  const std::size_t p = data_edit_from(fmt_, pos_);
  if (edits[p].kind == Kind::I)
    throw std::logic_error("format " + fmt_.text() + ": a real written to field " + std::to_string(p + 1) + " (" +
                           edit_name(edits[p]) + ")");
  const Edit& e = next_data_edit();
  if (e.kind == Kind::E)
    format_e(buf_, v, e.w, e.d);
  else
    format_f(buf_, v, e.w, e.d);
  if (file_) file_->hand_over_if_full();
  return *this;
}

RecordOut& RecordOut::operator<<(int32_t v) {
  const auto& edits = fmt_.edits();
  const std::size_t p = data_edit_from(fmt_, pos_);
  if (edits[p].kind != Kind::I)
    throw std::logic_error("format " + fmt_.text() + ": an integer written to field " + std::to_string(p + 1) +
                           " (" + edit_name(edits[p]) + ")");
  const Edit& e = next_data_edit();
  format_i(buf_, v, e.w);
  if (file_) file_->hand_over_if_full();
  return *this;
}

}  // namespace textio
