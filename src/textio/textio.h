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
//
// The parts, one header each: format.h (the record format), numbers.h (one
// field's text and a number; free-format lines), error.h (input errors),
// read.h (input files, records and blocks read side by side), write.h
// (output files, records and blocks written side by side).

#include "textio/error.h"
#include "textio/format.h"
#include "textio/numbers.h"
#include "textio/read.h"
#include "textio/write.h"
