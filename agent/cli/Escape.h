// How the command writes file names and process names so that no byte of them can break or
// forge an output line.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

// Text output. Valid UTF-8 passes unchanged; a backslash becomes "\\", newline, carriage return
// and tab become "\n", "\r", "\t", and every other control character (C0, DEL, and the C1 range
// U+0080..U+009F) and every byte that is not part of valid UTF-8 becomes "\xHH", one per byte.
// The result holds no control byte, and `printf '%b'` turns it back into the original bytes.
std::string EscapeText(const std::string& strBytes);

// A process name in text output: EscapeText, with blanks also written as "\x20", so that the
// name is one blank-free field at the end of the line.
std::string EscapeField(const std::string& strBytes);

// A JSON string literal, quotes included. Valid UTF-8 passes unchanged, but for the escapes JSON
// requires and control characters (C0 as \n, \t, ... or \u00XX; DEL and C1 as \u007f..\u009f,
// so a terminal showing the line cannot act on them); each byte that is
// not part of valid UTF-8 becomes the lone surrogate \udcXX (XX the byte, 80..ff), the
// "surrogateescape" convention: Python's json.loads(line)["path"].encode("utf-8",
// "surrogateescape") gives the original bytes back, and no valid name can produce one.
std::string JsonString(const std::string& strBytes);

// The same three forms appended to a buffer the caller reuses, so a line costs no allocation
// once the buffer has grown to the longest line.
void AppendText(std::string& strOut, const char* pBytes, size_t nLen);
void AppendField(std::string& strOut, const char* pBytes, size_t nLen);
void AppendJsonString(std::string& strOut, const char* pBytes, size_t nLen);

}  // namespace cli
