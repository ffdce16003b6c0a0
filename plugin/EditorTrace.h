#pragma once

// A trace of the editor's traffic with its page, for the end-to-end test of the built plug-in: when
// the environment variable SONIVALE_EDITOR_TRACE names a file when the first line comes, each line
// is appended to it (opened and closed for each line, so no descriptor stays open). Off otherwise.
// Any thread.

#include <string>

bool isEditorTraceOn();
void traceEditor(const std::string& line);
