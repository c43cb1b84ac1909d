#include <string>
#include <vector>

#include "host/Program.h"
#include "platform/Console.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // Leave through Console::Exit: it restores the terminal and does not wait
    // for the listener's and the pool's threads.
    Tarnwick::Platform::Console::Exit(Tarnwick::Program::Main(args));
}
