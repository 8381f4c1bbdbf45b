/*
 * Runs the openssl command as a child process to write a P-256 key and a self-signed certificate
 * valid for two days, and reports success by its exit status.
 */
#include "tls_files.h"

#include "child_process.h"

bool makeCertificate(const std::string &folder, const std::string &base, const std::string &name) {
    ChildProcess openssl;
    if (!openssl.start("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name, "-keyout",
                        folder + "/" + base + ".key", "-out", folder + "/" + base + ".crt"}))
        return false;
    return openssl.waitExit() == 0;
}
