// Certificates for TLS tests, made at test time with the openssl command.
#pragma once

#include <string>

// Writes a self-signed certificate for host name `name` (also its common name)
// and its key as <folder>/<base>.crt and <folder>/<base>.key. False when the
// openssl command fails.
bool makeCertificate(const std::string &folder, const std::string &base, const std::string &name);
