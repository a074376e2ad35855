#pragma once
// The proof of the disk password: the secret first path segment under which the phone serves
// the disk, and what START and ROOT carry instead of the password itself. The Mac side and the
// simulated phone derive it with the same prefix.

#include <string>
#include <string_view>

namespace vantry {

// Fixed 15-byte ASCII prefix hashed in front of the password. Changing it makes every saved
// password produce a different proof, so it is part of the wire contract with the phone.
inline constexpr std::string_view kProofPrefix = "vantry-proof-v1";

// "/" followed by the first 16 bytes of SHA-256(kProofPrefix + password) as 32 lower-case hex
// digits: always 33 characters, the same for the same password.
std::string cablePath(std::string_view password);

}  // namespace vantry
