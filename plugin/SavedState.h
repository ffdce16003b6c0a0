#pragma once

// The state blob a host keeps in its project: one JSON object with "rnbo" (the patch state as
// compact JSON text), "ui_h" (the editor's height) and "ui_skin" (the editor's skin), in this
// order, one property per line with CR LF line ends and two spaces of indent, followed by one NUL
// byte that the blob's size counts.

#include <juce_core/juce_core.h>

#include <string>

namespace SavedState {

struct Contents {
    std::string patchText;  // empty when the blob has none
    int uiHeight = 0;
    int uiSkin = 0;
};

// The blob for these contents, its final NUL included.
juce::MemoryBlock write(const Contents& contents);

// Reads a blob (with or without its final NUL, UTF-8 with or without a byte-order mark, UTF-16, or
// Windows-1252 bytes). What it lacks or what cannot be read is empty or 0; nothing throws.
Contents read(const void* data, int sizeInBytes);

// A JSON string literal: quotes and backslashes escaped, \b \t \n \f \r, other characters below
// 32 as \u00xx, everything else as its UTF-8 bytes.
std::string quoted(const std::string& text);

}  // namespace SavedState
