#include "service/windows/command_line_usage.hpp"

#include "service/windows/auth_token_file.hpp"

namespace tamber::service_host {

CommandLineCheck check_command_line(const std::vector<platform::OsString>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string arg = platform::to_text_lossy(arguments[i]);
    if (arg == AUTH_TOKEN_FILE_FLAG) {
      ++i;  // its value, whatever it holds
    } else if (arg == "--help") {
      return {CommandLineCheck::Verdict::help, ""};
    } else if (arg.starts_with("-") && arg != "-") {
      return {CommandLineCheck::Verdict::usage_error, "unknown option '" + arg + "'"};
    } else {
      return {CommandLineCheck::Verdict::usage_error, "unexpected argument '" + arg + "'"};
    }
  }
  return {};
}

std::string command_line_help() {
  return std::string(COMMAND_LINE_USAGE) +
         "\n"
         "Runs TamberHelperService in the foreground: reads the token from FILE (at most " +
         std::to_string(AUTH_TOKEN_FILE_MAX_BYTES) +
         "\n"
         "bytes; one leading UTF-8 byte order mark and the white space around it are not part\n"
         "of it) and serves HTTP on 127.0.0.1:47890. SIGTERM or SIGINT stops it (exit status 0).\n"
         "\n"
         "  --auth-token-file FILE  the token file\n"
         "  --help                  print this text and exit\n"
         "\n"
         "Exit status:\n"
         "  0   stopped, or --help\n"
         "  1   any other failure\n"
         "  64  usage error (an unknown option or an unexpected argument)\n"
         "  69  the port cannot be bound\n"
         "  78  no token: the option is missing, or its file cannot be read, is larger than " +
         std::to_string(AUTH_TOKEN_FILE_MAX_BYTES) +
         "\n"
         "      bytes, is not UTF-8 or holds only white space\n";
}

}  // namespace tamber::service_host
