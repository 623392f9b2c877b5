#pragma once

// The options a start answers by itself, before anything else starts: `--help` and `--version` print their text and
// end the program, with or without a display. Every other argument is a LaunchRequest's.

#include <string>

namespace quandrel::CommandLine {

enum class Answer {
    none,    // run as usual
    help,    // `--help` or `-h`
    version, // `--version`
};

// The first of the options above among `arguments` (without the program name), before a `--` that ends them.
Answer answerFor(int count, const char* const* arguments);

// What the program prints for `answer`, ending with a newline; empty for none.
std::string text(Answer answer);

} // namespace quandrel::CommandLine
