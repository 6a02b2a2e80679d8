// One ACME order from account to installed files, with the places it uses
// given as parameters so that tests can point it elsewhere. Private to the
// certificates subsystem.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "certs/acme_client.hpp"

namespace torvane::acme {

inline constexpr std::string_view kProductionDirectory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kAccountKeyFile = "acme_account.key";

struct IssuanceSetup {
  std::string directoryUrl;
  std::string certsRoot;
  std::string accountKeyPath;
  Transport transport;
  std::chrono::seconds timeLimit{300};
};

// The production directory, certificate root, account key file and the
// server's outgoing HTTP client.
IssuanceSetup productionSetup();

// The account key of the production key file.
KeyResult loadOrCreateAccountKey();

// Runs the order; the error texts are those the management API hands on.
Task<Error> obtainCertificateWith(const IssuanceSetup& setup, std::string domain, std::vector<std::string> names,
                                  std::string email);

// The identifier of a name: "ip" for an address, else "dns".
Identifier identifierFor(const std::string& name);

}  // namespace torvane::acme
