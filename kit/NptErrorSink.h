#pragma once

// Where the kit reports what goes wrong inside it that no answer tells: a
// request handler, SOAP action or body stream that threw, so that the 500 a
// client gets has its reason in the program's log. The program sets the sink
// once at start (the server child sends the lines to its debug log); until
// then the lines are dropped. Reporting never changes an answer.

#include <functional>
#include <string_view>

// Takes one line of text, without a line end. Called on any of the kit's
// threads, possibly on several at once.
using NPT_ErrorSink = std::function<void(std::string_view line)>;

// Makes sink the receiver of the kit's error lines (an empty function drops
// them) and returns the one it replaces. Safe beside reports on other
// threads: a report under way may still reach the old sink.
NPT_ErrorSink NPT_SetErrorSink(NPT_ErrorSink sink);

// Sends one line to the sink. Control characters in it become blanks, so a
// text taken from a request or an exception cannot start a line of its own.
// Never throws: a line that cannot be made, or a sink that throws, is lost.
void NPT_ReportError(std::string_view line) noexcept;

// Reports "<what failed>: <text of the exception being handled>" (what() of
// a standard exception, else a fixed text). For catch blocks; never throws.
void NPT_ReportCurrentException(std::string_view whatFailed) noexcept;
