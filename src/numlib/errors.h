#pragma once
// The numerical layer's error handler. Routines of the layer post their notes,
// warnings and fatal errors here; the caller tests nothing and every routine
// returns normally after posting (no severity ends the run).
//
//   *** FATAL ERROR 1 from DUMPOL.  Maximum number of function evaluations exceeded MAXFCN = 400.
//
// Lines go to standard error, flushed, unless a sink is installed (tests).

#include <initializer_list>
#include <string_view>

namespace numlib {

enum class Severity { note, alert, warning, fatal };

// Posts one message. Placeholders %(I1), %(I2), ... in text are replaced by
// the decimal value of ints[0], ints[1], ...
void report(Severity severity, int code, std::string_view routine, std::string_view text,
            std::initializer_list<int> ints = {});

// The complete line report() would write, without the newline; the view is
// valid until the next call of either function.
std::string_view format_report(Severity severity, int code, std::string_view routine,
                               std::string_view text, std::initializer_list<int> ints = {});

// Where posted lines go. nullptr restores standard error. Returns the previous sink.
using MessageSink = void (*)(std::string_view line);
MessageSink set_message_sink(MessageSink sink);

// Number of messages posted since the process started.
long messages_posted();

}  // namespace numlib
