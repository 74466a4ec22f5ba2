// The service as its own process from a temporary installation, printing to
// a fake printer: for fixtures that hurt it and then check that it still
// prints byte-exact and has given its descriptors back.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_printer.h"
#include "support/install_dir.h"
#include "support/server_process.h"

namespace quorvel::testing {

class PrintingService {
protected:
    // Starts the service over TLS, or over plain HTTP (a certificate path
    // that cannot be written), prints a first job and takes the descriptor
    // count it must come back to.
    void start(bool tls, ServerProcess::Env env = {}, std::vector<std::string> launcher = {});

    // A job on the native route is answered with the success envelope and
    // the printer gets exactly its bytes.
    void expect_prints();
    // Closed connections give their descriptors back (within a guard time).
    void expect_descriptors_back();
    void expect_recovered() {
        expect_prints();
        expect_descriptors_back();
    }

    InstallDir dir_;
    FakePrinter printer_;
    std::unique_ptr<ServerProcess> server_;
    pid_t pid_ = -1;
    int baseline_ = 0;
    int jobs_ = 0;
};

}  // namespace quorvel::testing
