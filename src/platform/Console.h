#pragma once
// The console: lines to standard output, keys read without echo, Ctrl-C and
// Ctrl-\ reported to a handler. Every exit goes through Exit, which puts the
// terminal back as it was found.
#include <functional>
#include <string_view>

namespace Tarnwick::Platform::Console {

// Writes text and a line feed to standard output in one write.
void WriteLine(std::string_view text);
// Writes raw text to standard output.
void Write(std::string_view text);
// Runs `handler` on a thread of its own whenever Ctrl-C or Ctrl-\ arrives.
void SetInterruptHandler(std::function<void()> handler);
// Reads one key without echo; throws std::runtime_error when standard input
// is not a terminal or cannot be read.
char ReadKey();
// Restores the terminal and ends the process at once with the code.
[[noreturn]] void Exit(int code);
// Restores the terminal settings if they were changed.
void RestoreTerminal();

}  // namespace Tarnwick::Platform::Console
