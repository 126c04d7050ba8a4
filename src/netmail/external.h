// External netmail programs (ROBOTNAME): the command of the statement, with the message's values quoted into
// it, run through the shell with the message handed over in private temporary files.
#pragma once

#include <string>

namespace tw {

struct MailMessage;

// The longest command that is run; a longer expansion is not run at all.
constexpr std::size_t EXTERNAL_COMMAND_MAX = 399;
// run_external_command's answer when nothing was run (logged): the message goes on as after a status of 1 to 19.
constexpr int EXTERNAL_NOT_RUN = -1;

// Expands command_template for message into expanded, writes the files that its "%m", "%r" and "%R" name into
// a new private directory, runs the command and removes the files and the directory again, whatever happened.
// Returns the command's exit code (255 after death by a signal), or EXTERNAL_NOT_RUN.
[[nodiscard]] int run_external_command(const MailMessage& message, const char* command_template, std::string& expanded);

}  // namespace tw
