#pragma once

// The files packed into the plug-in (HRTF tables, patch description, preset list and, as they
// arrive, the editor's page files), found by resource name: the file name with every "." replaced
// by "_". The data are constant for the life of the module; callers never free or change them.
// Safe from any thread; no allocation, no copying.

// The bytes of the named resource and, in dataSizeInBytes, their count. A name that no packed file
// has (compared in full, not only by its hash), an empty name and a null name give null and 0.
const char* getNamedResource(const char* resourceName, int& dataSizeInBytes);

// Hands the renderer the packed HRTF tables (getNamedResource) and the diagnostic log
// (writeLogLine). Call once, before the renderer is first prepared.
void installRendererServices();
