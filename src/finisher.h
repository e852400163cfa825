// The finisher's run: end the main application, apply (or restore) the update,
// start the application again and remove this executable.
#pragma once

#include <string>
#include <vector>

// The arguments after the program's own name in a Windows command line: runs of
// characters up to the blank separate them, "" where one would begin is skipped,
// and a quoted stretch belongs to one argument, the quotes dropped.
std::vector<std::string> SplitArguments(const char* command_line);
// This process's arguments: from the raw command line where the system has one.
std::vector<std::string> CommandLineArguments(int argc, char** argv);
// A signed 32-bit integer in decimal, or hexadecimal after $, x, X, 0x or 0X,
// after leading blanks and an optional sign; 0 for anything else.
int ConvertProcessId(const std::string& text);

// The elevated run of a per-machine `task` ("install", "revert", "recover") in
// `directory`, this program's own, with the user's staging directory `staging`.
// Returns the exit code (kit::ElevatedExit).
int RunElevatedTask(const std::string& directory, const std::string& task, const std::string& staging);

// `targets` but this program's own file, which an installed finisher's release may
// list: every other process that runs it is a finisher (the elevated run among them),
// no program of the update to end or to wait for, and its swap renames it.
std::vector<std::string> WithoutOwnImage(std::vector<std::string> targets);

// The unelevated side of a per-machine update, its revert or its recovery that the kit
// staged for `directory` (this program's own, its delimiter last), with the program
// name and process id of `arguments`: the consent, the program's end, the elevated run
// and the program's start. Exits when it ran; returns where no such task is staged.
void RunMachineTask(const std::string& directory, const std::vector<std::string>& arguments);

// The application's name in the kit's settings ("display <name>" a line); empty where
// they give none.
std::string DisplayNameIn(const std::string& settings);
// A window titled `display` (none where that is empty) that tells the run's steps once
// it takes longer than `delay_ms`; files of `directory` are named without it.
void ShowRun(const std::string& directory, const std::string& display, unsigned delay_ms = 1000);

// A finisher whose privilege came from an elevation, started for anything but the
// elevated task, ends with this code and touches nothing.
constexpr int kElevatedRefusal = 2;

// Never returns: exits with 0, or throws when the self-removal script cannot be written.
[[noreturn]] void RunFinisher(const std::vector<std::string>& arguments);
