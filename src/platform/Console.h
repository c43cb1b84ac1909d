#pragma once
// The console: lines to standard output, keys read without echo or flow
// control, Ctrl-C and Ctrl-\ reported to a handler. Every exit puts the
// terminal back as it was found: Exit, a termination signal, and a crash;
// so does a stop (Ctrl-Z) until the process continues.
#include <functional>
#include <string_view>

namespace Tarnwick::Platform::Console {

// Writes text and a line feed to standard output in one write.
void WriteLine(std::string_view text);
// Writes raw text to standard output.
void Write(std::string_view text);
// Runs `handler` on a thread of its own whenever Ctrl-C or Ctrl-\ arrives.
// That thread also ends the process on any other signal whose default ends
// it (BeforeExit, then the signal's own end), and hands the terminal over
// around a stop. Signals ignored at the start stay ignored.
void SetInterruptHandler(std::function<void()> handler);
// Reads one key without echo; throws std::runtime_error when standard input
// is not a terminal or cannot be read.
char ReadKey();
// Restores the terminal and ends the process at once with the code.
[[noreturn]] void Exit(int code);
// What every orderly way out of the process does first (Exit, and the end
// by a termination signal): the terminal goes back as it was found, and the
// temporary files of writes in progress are removed.
void BeforeExit();
// Restores the terminal settings if they were changed.
void RestoreTerminal();

}  // namespace Tarnwick::Platform::Console
