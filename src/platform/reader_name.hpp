// The rule for who may be named as the token's readers in an installer property: data that
// reaches a program run as SYSTEM, so only what an account name, a group name or a SID string
// can hold is let through. Plain string work with no OS calls, built on every OS so that its
// table of cases runs everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamber::platform {

// Why `name` cannot name the token's readers, or nothing when it can. Accepted: a SID string
// ("S-1-5-32-545": "S-1-", then numbers separated by '-'), or an account or group name with
// at most one domain ("Users", "CONTOSO\Tamber clients", "NT AUTHORITY\SYSTEM"), or a user
// principal name ("someone@contoso.example"). Refused: empty names and parts, more than 256
// characters in a part, a second '\', control characters, unpaired surrogates, spaces or
// periods at either end of a part, and the characters Windows keeps out of account names:
// " / [ ] : ; | = , + * ? < >.
std::optional<std::string> reader_name_problem(std::wstring_view name);

// Whether `name` has the form of a SID string (checked by the rule above as well).
bool is_sid_string(std::wstring_view name);

}  // namespace tamber::platform
