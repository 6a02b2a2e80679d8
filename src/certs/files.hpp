// Files of the certificates subsystem: the ACME account key and the issued
// certificate pairs, written so that no reader ever sees half a file or a
// chain beside another order's key. Private to the certificates subsystem.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "certs/jose.hpp"

namespace torvane::acme {

// Creates the directory and its missing parents with the mode; existing ones
// are kept as they are.
Error makeDirectories(const std::string& path, mode_t mode);

// Writes dir/name through a temporary file in dir that is synced and renamed
// over the target; on failure the target is untouched and no temporary stays.
Error writeFileAtomically(const std::string& dir, const std::string& name, std::string_view content, mode_t mode);

// Puts "fullchain.pem" (0644) and "privkey.pem" (0600) into root/name (0700)
// in one step: both files are written into a fresh directory beside it, which
// then takes the place of the old one. Other files of the old directory are
// carried over. Installs for one name are serialised. The failure text starts
// with "create cert dir: ", "write fullchain: " or "write privkey: ".
Error installCertificatePair(const std::string& root, const std::string& name, std::string_view chainPem,
                             std::string_view keyPem);

// The account key of the file at `path`, or a new one written there (its
// directory created with 0700, the file with 0600) when the file is missing,
// unreadable or damaged. Calls are serialised, so concurrent first orders
// share one key.
KeyResult loadOrCreateAccountKeyAt(const std::string& path);

}  // namespace torvane::acme
