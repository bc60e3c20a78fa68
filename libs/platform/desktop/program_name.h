#pragma once
// The name the running program goes by: the prefix of its diagnostics, the
// folder its settings live in, the window's program name. The toolkit knows
// no program of its own; a program names itself (ofSetAppName) before it
// opens anything, and is otherwise known by its executable's name.
namespace platform {

// Copies the name; an empty or null name goes back to the executable's.
// Call it before starting threads that report.
void setProgramName(const char* name);
// Never empty. Safe to call from any thread.
const char* programName();

}  // namespace platform
