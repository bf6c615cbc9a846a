// A test certificate authority and a server certificate for 127.0.0.1 and
// localhost, made at test time with the openssl command line (EC P-256 keys,
// valid for two days) in a temporary folder that lives until the process ends.
#pragma once

#include <string>

namespace standin {

struct TestPki {
    bool ok = false;
    std::string error;           // why making it failed
    std::string caCertPath;      // PEM of the authority: what clients trust
    std::string serverCertPath;  // PEM of the server certificate, signed by the authority
    std::string serverKeyPath;   // PEM of its private key

    // The authority the tests trust, made on first use.
    static const TestPki& shared();
    // A second, unrelated authority with its own server certificate: a server
    // using it presents a certificate the shared authority did not sign.
    static const TestPki& untrusted();

    // Makes a fresh authority and server certificate in `folder`.
    static TestPki create(const std::string& folder, const std::string& caName);
};

}  // namespace standin
