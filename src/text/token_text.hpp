// What part of a token file's content is the token: the rule the service's loader and the
// token program share, so that a file the program keeps is one the service accepts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamber::text {

// The largest token file the token program keeps: a token is a short secret, and a file far
// larger than any token is something else (a mistake, or a crash's leftovers).
inline constexpr std::size_t TOKEN_FILE_MAX_BYTES = 4096;

// The fewest characters a kept token has: below that it could be guessed, whoever wrote it.
inline constexpr std::size_t TOKEN_MIN_CHARACTERS = 32;

// `content` without one leading UTF-8 byte order mark and without leading and trailing
// Unicode white space; empty when the file holds no token. Windows tools (PowerShell 5.1's
// UTF8 encoding, older Notepad) start a UTF-8 file with the mark, and .NET and PowerShell
// readers drop it: a client reading the same file sends the token without it, so it is no
// part of the token. An ill-formed UTF-8 sequence counts as no white space, so trimming stops
// there (the loader refuses such a file anyway).
std::string_view token_text(std::string_view content);

// Why `content` (a token file's whole content) is no token worth keeping, or empty when it is
// one: at most TOKEN_FILE_MAX_BYTES, and its token_text at least TOKEN_MIN_CHARACTERS of
// printable ASCII (no control characters, nothing beyond U+007E), which every client sends
// as a header value unchanged. The reason never quotes the content.
std::string token_flaw(std::string_view content);

}  // namespace tamber::text
