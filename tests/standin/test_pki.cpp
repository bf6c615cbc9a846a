/*
 * Creates throwaway certificate authorities and server certificates by running the openssl command
 * line in temporary folders. shared() and untrusted() both go through kept(), which calls create()
 * on the first request for each and returns that same result afterwards. A failed openssl step
 * shows up in the result's ok and error fields, so callers check ok before using the paths.
 */
#include "standin/test_pki.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "support/subprocess.h"
#include "support/temp_data_dir.h"

namespace standin {
namespace {

std::string opensslProgram() {
    for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl", "/bin/openssl"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "openssl";
}

// `error` is written only on failure; an exception from runProcess becomes a false return as well.
bool run(const std::vector<std::string>& args, std::string& error) {
    vltest::ProcessOptions options;
    options.args = args;
    options.timeout = std::chrono::milliseconds(30000);
    vltest::ProcessResult result;
    try {
        result = vltest::runProcess(opensslProgram(), options);
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (result.exitCode != 0) {
        error = "openssl " + args.front() + " failed: " + result.err;
        return false;
    }
    return true;
}

const TestPki& kept(const char* prefix, const char* caName) {
    // The folders and results live until the process ends.
    static std::mutex mutex;
    // folders[i] belongs to made[i], so both grow together. The unique_ptr keeps each TestPki at a
    // fixed address, so references already returned survive the vector growing.
    static std::vector<std::unique_ptr<vltest::TempDir>> folders;
    static std::vector<std::unique_ptr<TestPki>> made;
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < folders.size(); ++i) {
        // The prefix in the folder's path serves as the key, so no prefix may contain another;
        // "vlpki_trusted" does not occur in "vlpki_untrusted".
        if (folders[i]->path().find(prefix) != std::string::npos) {
            return *made[i];
        }
    }
    folders.push_back(std::make_unique<vltest::TempDir>(prefix));
    // Runs under the lock, so a concurrent caller waits instead of making a second set. A failed
    // result is kept too and not retried.
    made.push_back(std::make_unique<TestPki>(TestPki::create(folders.back()->path(), caName)));
    return *made.back();
}

}  // namespace

TestPki TestPki::create(const std::string& folder, const std::string& caName) {
    TestPki pki;
    pki.caCertPath = folder + "/ca.pem";
    pki.serverCertPath = folder + "/server.pem";
    pki.serverKeyPath = folder + "/server.key";
    const std::string caKey = folder + "/ca.key";
    const std::string csr = folder + "/server.csr";
    const std::string ext = folder + "/server.ext";
    vltest::writeFile(ext,
                      "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                      "basicConstraints=critical,CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n");
    // Order matters: the last step signs the second's request with the first's key and
    // certificate. && stops at the first failure, leaving its message in pki.error. -nodes leaves
    // the keys unencrypted, so nothing prompts for a passphrase.
    pki.ok = run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  caKey, "-out", pki.caCertPath, "-days", "2", "-subj", "/CN=" + caName, "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                 pki.error) &&
             run({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                  pki.serverKeyPath, "-out", csr, "-subj", "/CN=127.0.0.1"},
                 pki.error) &&
             run({"x509", "-req", "-in", csr, "-CA", pki.caCertPath, "-CAkey", caKey, "-CAcreateserial", "-out",
                  pki.serverCertPath, "-days", "2", "-extfile", ext},
                 pki.error);
    return pki;
}

const TestPki& TestPki::shared() { return kept("vlpki_trusted", "VL Test CA"); }

// Its server certificate is built the same way but signed by another CA key, so a client trusting
// only shared()'s CA rejects it.
const TestPki& TestPki::untrusted() { return kept("vlpki_untrusted", "VL Untrusted CA"); }

}  // namespace standin
