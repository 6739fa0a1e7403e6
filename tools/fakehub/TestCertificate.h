#pragma once

// Throwaway self-signed TLS certificate and key for tests (EC P-256, PEM).

#include <string>

namespace fakehub {

class TestCertificate {
public:
    std::string certFile;
    std::string keyFile;
    // Also certificate followed by key in one file, as a client certificate
    // setting that names one PEM file expects.
    std::string combinedFile;

    // Writes cert.pem, key.pem and combined.pem into the existing directory.
    // Returns false (with a reason in *error) when any step fails.
    static bool generate(const std::string& directory, TestCertificate& out,
                         const std::string& commonName = "fakehub", std::string* error = nullptr);
};

} // namespace fakehub
