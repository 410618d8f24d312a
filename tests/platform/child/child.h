// OS-specific parts of the process tests' child program.
#pragma once

#include <string>
#include <vector>

// The program's arguments as UTF-8, without argv[0].
std::vector<std::string> ChildArgs(int argc, char** argv);
// Output bytes pass through unchanged (no "\r\n" translation).
void BinaryStdio();
// Writes to the descriptor, or signals the event handle, numbered `n` if this
// process holds it; the parent sees whether it leaked into the child.
void Poke(long long n);
// Starts a grandchild that shares our stdout and stderr and lives until
// `file` exists.
bool StartLinger(const std::string& file);
