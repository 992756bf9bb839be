// tamber-token: makes sure the service's token file exists, holds a token, and has the owner and
// rights the packages give it. The Debian package's postinst and the MSI's deferred custom
// action (as SYSTEM) run it; the token is never printed, on any path.
//
//   tamber-token [--readers GROUP] [--replace] FILE
#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/command_line.hpp"
#include "platform/os_string.hpp"
#include "platform/private_file.hpp"
#include "platform/random.hpp"
#include "platform/result.hpp"
#include "platform/standard_error.hpp"
#include "text/hex.hpp"
#include "text/token_text.hpp"

namespace {

using tamber::Error;
using tamber::Result;
namespace platform = tamber::platform;

constexpr int EXIT_IN_PLACE = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// 32 bytes: the token's strength; as hex digits it is 64 characters of plain ASCII, which every
// client reads the same way, whatever the encoding it assumes.
constexpr std::size_t TOKEN_BYTES = 32;

constexpr std::string_view USAGE = "usage: tamber-token [--readers GROUP] [--replace] FILE\n";

constexpr std::string_view HELP =
    "\n"
    "Makes sure FILE holds the service's token. An existing FILE is kept byte for byte when it\n"
    "was private (owned by the caller, no access for others, no ACL entry for another user or\n"
    "group) and holds a plausible token (at most 4096 bytes; after one optional UTF-8 byte\n"
    "order mark and the white space around it, at least 32 characters of printable ASCII).\n"
    "Otherwise, when FILE is missing, or with --replace, a new one is written (32 bytes from\n"
    "the system's random generator, as 64 lowercase hex digits) atomically, and one line on\n"
    "standard error says why an existing FILE was not kept. The token is never printed.\n"
    "\n"
    "FILE's folder is reached without following any link (a symbolic link or, on Windows, a\n"
    "junction or other reparse point, anywhere in the path) and made when it is missing (one\n"
    "level: its parent must exist). An existing folder is taken over only when it belongs to\n"
    "the caller (root; on Windows SYSTEM or Administrators) and nobody else may write to it;\n"
    "the root folder of the file system never is. Refused paths are left untouched. Owner and\n"
    "rights are set on the folder and the file on every run, and every ACL entry beyond the\n"
    "mode is removed from both.\n"
    "\n"
    "  --readers GROUP  who may read the token besides the administrators: on Linux a group\n"
    "                   name or numeric gid (folder root:GROUP 0750, file root:GROUP 0640); on\n"
    "                   Windows an account or group name or a SID string (read on the file,\n"
    "                   read and traverse on the folder). Without it: the administrators alone\n"
    "                   (Linux 0700 and 0600; Windows SYSTEM and Administrators).\n"
    "  --replace        write a new token even when FILE holds one\n"
    "  --help           print this text and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the token is in place with its rights (created or kept)\n"
    "  1  the token could not be created or its rights could not be set, or the path was\n"
    "     refused (the message says which)\n"
    "  2  usage error\n";

struct Options {
  std::optional<platform::OsString> readers;
  bool replace = false;
  platform::OsString file;
};

struct Usage {
  bool help = false;
  std::string problem;  // empty with help
};

void write_error_line(const std::string& what) {
  // One line, whatever the message's causes held.
  std::string line = "tamber-token: " + what;
  for (char& c : line) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  platform::write_standard_error(line + "\n");
}

std::variant<Options, Usage> parse(const std::vector<platform::OsString>& args) {
  Options options;
  std::optional<platform::OsString> file;
  bool options_end = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string arg = platform::to_text_lossy(args[i]);
    if (!options_end && arg == "--help") {
      return Usage{true, ""};
    }
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--replace") {
      options.replace = true;
    } else if (!options_end && arg == "--readers") {
      if (i + 1 == args.size()) {
        return Usage{false, "--readers needs a GROUP"};
      }
      if (options.readers) {
        return Usage{false, "--readers given twice"};
      }
      options.readers = args[++i];
      if (options.readers->empty()) {
        return Usage{false, "--readers needs a GROUP, not an empty one"};
      }
    } else if (!options_end && arg.starts_with("-") && arg != "-") {
      return Usage{false, "unknown option '" + arg + "'"};
    } else if (file) {
      return Usage{false, "one FILE only"};
    } else {
      file = args[i];
    }
  }
  if (!file || file->empty()) {
    return Usage{false, "missing FILE"};
  }
  options.file = *file;
  return options;
}

Result<void> ensure_token(const Options& options) {
  platform::PrivateReaders readers;
  if (options.readers) {
    Result<platform::PrivateReaders> resolved = platform::PrivateReaders::resolve(*options.readers);
    if (!resolved) {
      return std::move(resolved).error();
    }
    readers = std::move(resolved).value();
  }
  // Everything that could make the run refuse the path is checked here, before any change.
  Result<platform::PrivateFolder> folder = platform::PrivateFolder::open(options.file, readers);
  if (!folder) {
    return std::move(folder).error();
  }
  if (Result<void> r = folder->secure(); !r) {
    return r;
  }
  Result<std::optional<platform::ExistingPrivateFile>> existing =
      folder->read_existing(tamber::text::TOKEN_FILE_MAX_BYTES);
  if (!existing) {
    return std::move(existing).error();
  }
  if (existing.value() && !options.replace) {
    // Kept only when nobody else could have read it and it is a token the service takes; a
    // file that fails either is no secret worth keeping.
    std::string flaw = existing.value()->not_private;
    if (flaw.empty()) {
      flaw = tamber::text::token_flaw(existing.value()->content);
    }
    std::fill(existing.value()->content.begin(), existing.value()->content.end(), '\0');
    if (flaw.empty()) {
      return folder->secure_existing();
    }
    write_error_line("writing a new token to '" + platform::to_text_lossy(options.file) +
                     "': " + flaw);
  }
  std::array<unsigned char, TOKEN_BYTES> bytes{};
  if (Result<void> r = platform::fill_random(bytes); !r) {
    return Error("drawing random bytes for the token", std::move(r).error());
  }
  std::string token = tamber::text::hex_text(bytes);
  bytes.fill(0);
  Result<void> written = folder->replace(token);
  token.assign(token.size(), '0');
  return written;
}

}  // namespace

int main() {
  const std::variant<Options, Usage> parsed = parse(platform::process_command_line());
  if (const Usage* usage = std::get_if<Usage>(&parsed)) {
    if (usage->help) {
      std::fwrite(USAGE.data(), 1, USAGE.size(), stdout);
      std::fwrite(HELP.data(), 1, HELP.size(), stdout);
      return std::fflush(stdout) == 0 ? EXIT_IN_PLACE : EXIT_FAILED;
    }
    write_error_line(usage->problem);
    platform::write_standard_error(USAGE);
    return EXIT_USAGE;
  }
  if (Result<void> r = ensure_token(std::get<Options>(parsed)); !r) {
    write_error_line(r.error().describe());
    return EXIT_FAILED;
  }
  return EXIT_IN_PLACE;
}
