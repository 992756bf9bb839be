// What part of a token file's content is the token: the rule the service's loader and the
// token program share, so that a file the program keeps is one the service accepts.
#pragma once

#include <string_view>

namespace tamber::text {

// `content` without one leading UTF-8 byte order mark and without leading and trailing
// Unicode white space; empty when the file holds no token. Windows tools (PowerShell 5.1's
// UTF8 encoding, older Notepad) start a UTF-8 file with the mark, and .NET and PowerShell
// readers drop it: a client reading the same file sends the token without it, so it is no
// part of the token. An ill-formed UTF-8 sequence counts as no white space, so trimming stops
// there (the loader refuses such a file anyway).
std::string_view token_text(std::string_view content);

}  // namespace tamber::text
