// Whether the program a session is to run can run, asked before anything
// reaches the line, so that the message lands on a screen as the user left
// it and the exit status is the one shells give.
#pragma once

#include <string>
#include <vector>

namespace host {

// 127 when the command's program is not found, 126 when it is found but
// cannot be run (a directory, no execute permission), each with a message;
// 0 when it can run (an empty command is the user's shell).
int CheckProgram(const std::vector<std::string>& command, std::string& error);

} // namespace host
