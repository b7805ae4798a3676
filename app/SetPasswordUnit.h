// quarvel --set-password: the administrator password set without the window,
// for a server that has no display.
#pragma once

#include <string>

// Reads the new password twice from a terminal without echo, or once from a
// standard input that is not a terminal, and stores it in the program
// folder's Option.ini as the password dialog does. Never shows or logs it.
// Returns the exit status: 0 stored, 1 not (the reason on stderr, the file
// left as it was).
int SetAdminPasswordCommand(const std::string& programFolder);

// quarvel --set-api-password: the same for [HttpsServer] ApiPassword, the
// password of the cloud PMS's Basic authorization on the HTTPS server.
int SetApiPasswordCommand(const std::string& programFolder);
// The password reading of --set-password, for the other commands that set
// one: false with the reason when nothing usable was entered.
bool ReadNewPassword(const char* prompt, std::string& entry, std::string& error);
